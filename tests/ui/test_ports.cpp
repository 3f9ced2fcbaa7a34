// The operator's USB adapters as "Com" ports: found through udev's links,
// numbered once, opened through their stable names.

#include <algorithm>
#include <memory>

#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSerialPort>
#include <QtTest>

#include "fault_fixture.h"
#include "immutable_flag.h"
#include "serial/serial_line.h"
#include "settings/settings_file.h"
#include "ui/datagrid.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const QString kWarning = QStringLiteral("该端口不能正常使用,请确认后重新选择");
// After the device in brackets, so that "not open" is no "open".
const QString kOpen = QStringLiteral(") open");

// A stand-in for /dev/serial, and the program's folder; both outlive the
// windows started on them.
struct Machine {
    QTemporaryDir programDir;
    QTemporaryDir serialDir;
    QByteArray previousRoots = qgetenv("TARNWICK_SERIAL_DIR");
    std::vector<std::unique_ptr<ScopedComPort>> noOverrides;
    MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;

    Machine()
    {
        qputenv("TARNWICK_SERIAL_DIR", serialDir.path().toLocal8Bit());
        for (int n = 1; n <= 4; ++n)
            noOverrides.push_back(std::make_unique<ScopedComPort>(n, QString()));
        QDir(serialDir.path()).mkpath(QStringLiteral("by-id"));
    }
    ~Machine()
    {
        window.reset();
        qputenv("TARNWICK_SERIAL_DIR", previousRoots);
    }
    QString link(const QString& name) const { return QDir(serialDir.path()).filePath(QStringLiteral("by-id/") + name); }
    // Plugged in: udev points the adapter's link at its terminal.
    void plug(const QString& name, const Pty& pty) const
    {
        QFile::remove(link(name));
        QVERIFY(QFile::link(pty.slavePath(), link(name)));
    }
    void unplug(const QString& name) const { QFile::remove(link(name)); }
    void start()
    {
        window.reset();
        window = std::make_unique<Tarnwick>(programDir.path());
        window->start();
        window->show();
    }
    // The whole line: the test's temporary paths make it longer than the
    // window, which shows it cut with an ellipsis.
    // The whole status: the line names the port, its tooltip the device too.
    QString status() const { return test::statusLine(*window)->toolTip(); }
    QString tooltip(int index) const { return test::list232(*window)->itemData(index, Qt::ToolTipRole).toString(); }
    std::int64_t rows() const { return test::DataGrid1(*window)->model()->rowCount(); }
    void pick(int index) const
    {
        test::list232(*window)->setCurrentIndex(index);
        emit test::list232(*window)->activated(index);
    }
};

const QString kAdapterA = QStringLiteral("usb-FTDI_FT232R_USB_UART_A1-if00-port0");
const QString kAdapterB = QStringLiteral("usb-Prolific_USB-Serial_Controller_B2-if00-port0");

} // namespace

class TestPorts : public QObject {
    Q_OBJECT

private slots:
    void adapterKeepsItsNumberAcrossReplugAndRestart();
    void adapterPluggedInAfterStartIsOpenedByItself_data();
    void adapterPluggedInAfterStartIsOpenedByItself();
    void fifthPortHasNoNumberAndTheLineSaysSoOnce();
    void numbersThatCannotBeSavedAreSaidOnce();
    void damagedIniIsUsedAsFarAsItReads();
    void oversizedIniIsNeitherReadNorWritten();
    void newAdapterIsSavedWhileTheFolderIsImmutable();
    void failedOpeningSaysWhyAndWhatToDo_data();
    void failedOpeningSaysWhyAndWhatToDo();
};

void TestPorts::adapterKeepsItsNumberAcrossReplugAndRestart()
{
    Machine m;
    auto a = std::make_unique<Pty>();
    QVERIFY(a->isValid());
    m.plug(kAdapterA, *a);

    // First start, no tarnwick.ini: the one adapter is "Com 1".
    m.start();
    Tarnwick& w = *m.window;
    QCOMPARE(m.boxes.count(), 0);
    QCOMPARE(test::list232(w)->itemText(0), QStringLiteral("Com 1"));
    QCOMPARE(test::list232(w)->currentIndex(), 0);
    QVERIFY(test::serialLine(w)->isOpen());
    QVERIFY2(m.tooltip(0).contains(m.link(kAdapterA)) && m.tooltip(0).contains(a->slavePath()),
             qPrintable(m.tooltip(0)));
    QVERIFY(a->write(sequenceFrames(0, 3)));
    QTRY_COMPARE(m.rows(), std::int64_t(3));
    QTRY_VERIFY2(m.status().contains(m.link(kAdapterA)) && m.status().contains(kOpen), qPrintable(m.status()));
    QCOMPARE(SettingsFile(SettingsFile::pathIn(m.programDir.path())).ports().com[0], m.link(kAdapterA));

    // Replugged: the kernel gives it a new terminal, udev re-points the link.
    a->closeMaster();
    QTRY_VERIFY(!test::serialLine(w)->isOpen());
    a = std::make_unique<Pty>();
    m.plug(kAdapterA, *a);
    QTRY_VERIFY_WITH_TIMEOUT(test::serialLine(w)->isOpen(), 10000);
    QVERIFY(a->write(sequenceFrames(3, 2)));
    QTRY_COMPARE(m.rows(), std::int64_t(5));
    QCOMPARE(m.boxes.count(), 0);

    // A second adapter while the program runs takes the next number.
    Pty b;
    QVERIFY(b.isValid());
    m.plug(kAdapterB, b);
    QTRY_VERIFY2_WITH_TIMEOUT(m.tooltip(1).contains(m.link(kAdapterB)), qPrintable(m.tooltip(1)), 10000);
    QVERIFY(test::serialLine(w)->isOpen());

    // Restarted with only the second adapter in: it is still "Com 2", and
    // "Com 1" waits for the first one and opens it as it comes.
    m.unplug(kAdapterA);
    m.start();
    QCOMPARE(m.boxes.count(), 1);
    QCOMPARE(m.boxes.seen().at(0).text, kWarning);
    QVERIFY(!test::serialLine(*m.window)->isOpen());
    QVERIFY2(m.tooltip(1).contains(m.link(kAdapterB)), qPrintable(m.tooltip(1)));
    QTRY_VERIFY2(m.status().contains(QStringLiteral("waiting for the device"))
                     && m.status().contains(m.link(kAdapterA)),
                 qPrintable(m.status()));
    m.plug(kAdapterA, *a);
    QTRY_VERIFY_WITH_TIMEOUT(test::serialLine(*m.window)->isOpen(), 10000);
    QVERIFY(a->write(sequenceFrames(5, 2)));
    QTRY_COMPARE(m.rows(), std::int64_t(7));
    QTRY_VERIFY2(m.status().contains(kOpen), qPrintable(m.status()));
    QCOMPARE(m.boxes.count(), 1);
    QCOMPARE(sequenceMismatch(sequenceInStore(storePath(m.programDir.path()))), QString());
}

void TestPorts::adapterPluggedInAfterStartIsOpenedByItself_data()
{
    QTest::addColumn<bool>("ttyS0");
    QTest::addColumn<QString>("says");
    QTest::newRow("no ttyS0") << false << QStringLiteral("waiting for the device");
    // As on most PCs: the node is there, the UART is not.
    QTest::newRow("ttyS0 that cannot be opened") << true << QStringLiteral("cannot be opened");
}

void TestPorts::adapterPluggedInAfterStartIsOpenedByItself()
{
    QFETCH(bool, ttyS0);
    QFETCH(QString, says);
    Machine m;
    if (ttyS0) {
        QFile node(QDir(m.serialDir.path()).filePath(QStringLiteral("ttyS0")));
        QVERIFY(node.open(QIODevice::WriteOnly));
    }
    m.start();
    QCOMPARE(m.boxes.count(), 1);
    QVERIFY(!test::serialLine(*m.window)->isOpen());
    QTRY_VERIFY2(m.status().contains(says), qPrintable(m.status()));

    Pty a;
    QVERIFY(a.isValid());
    m.plug(kAdapterA, a);
    QTRY_VERIFY_WITH_TIMEOUT(test::serialLine(*m.window)->isOpen(), 10000);
    QVERIFY(a.write(sequenceFrames(0, 2)));
    QTRY_COMPARE(m.rows(), std::int64_t(2));
    QTRY_VERIFY2(m.status().contains(m.link(kAdapterA)) && m.status().contains(kOpen), qPrintable(m.status()));
    QCOMPARE(test::list232(*m.window)->currentIndex(), 0);
    QCOMPARE(m.boxes.count(), 1);
}

void TestPorts::fifthPortHasNoNumberAndTheLineSaysSoOnce()
{
    Machine m;
    std::vector<std::unique_ptr<Pty>> ptys;
    for (int i = 0; i < 6; ++i)
        ptys.push_back(std::make_unique<Pty>());
    // Named so that the fifth sorts last by its terminal. Terminal numbers
    // freed by other tests meanwhile are handed out again, so the five are
    // put in the order of their numbers first.
    std::sort(ptys.begin(), ptys.begin() + 5, [](const auto& a, const auto& b) {
        const auto number = [](const Pty& p) { return p.slavePath().section(QLatin1Char('/'), -1).toInt(); };
        return number(*a) < number(*b);
    });
    for (int i = 0; i < 5; ++i)
        m.plug(QStringLiteral("usb-adapter-%1").arg(i), *ptys[std::size_t(i)]);
    m.start();
    QVERIFY(test::serialLine(*m.window)->isOpen());
    const QString fifth = m.link(QStringLiteral("usb-adapter-4"));
    QTRY_VERIFY2(m.status().contains(fifth), qPrintable(m.status()));
    QCOMPARE(m.status().count(fifth), 1);
    QVERIFY(m.status().contains(QStringLiteral("no number")));
    for (int i = 0; i < 4; ++i)
        QVERIFY(!m.tooltip(i).contains(fifth));

    // Said once: a pick clears it, and the next port left out is named alone.
    m.pick(1);
    QTRY_VERIFY(!m.status().contains(fifth));
    const QString sixth = m.link(QStringLiteral("usb-adapter-5"));
    m.plug(QStringLiteral("usb-adapter-5"), *ptys[5]);
    QTRY_VERIFY2_WITH_TIMEOUT(m.status().contains(sixth), qPrintable(m.status()), 10000);
    QVERIFY2(!m.status().contains(fifth), qPrintable(m.status()));
}

void TestPorts::numbersThatCannotBeSavedAreSaidOnce()
{
    Machine m;
    // No user, root included, writes a file where a folder is.
    QVERIFY(QDir(m.programDir.path()).mkdir(QStringLiteral("tarnwick.ini")));
    Pty a;
    QVERIFY(a.isValid());
    m.plug(kAdapterA, a);
    m.start();
    QVERIFY(test::serialLine(*m.window)->isOpen());
    QVERIFY(a.write(sequenceFrames(0, 2)));
    QTRY_COMPARE(m.rows(), std::int64_t(2));
    const QString said = QStringLiteral("cannot be saved");
    QTRY_VERIFY2(m.status().contains(said), qPrintable(m.status()));

    // The numbers hold in memory: a second adapter takes Com 2, and the line
    // does not say it again.
    Pty b;
    QVERIFY(b.isValid());
    m.plug(kAdapterB, b);
    QTRY_VERIFY_WITH_TIMEOUT(m.tooltip(1).contains(m.link(kAdapterB)), 10000);
    QTRY_COMPARE(m.status().count(said), 1);
    QVERIFY(m.tooltip(0).contains(m.link(kAdapterA)));
    m.pick(1);
    QVERIFY(test::serialLine(*m.window)->isOpen());
    QVERIFY(b.write(sequenceFrames(2, 1)));
    QTRY_COMPARE(m.rows(), std::int64_t(3));
    QTRY_VERIFY(!m.status().contains(said));
}

void TestPorts::damagedIniIsUsedAsFarAsItReads()
{
    Machine m;
    Pty a;
    Pty b;
    QVERIFY(a.isValid() && b.isValid());
    m.plug(kAdapterA, a);
    m.plug(kAdapterB, b);
    const QString ini = SettingsFile::pathIn(m.programDir.path());
    QFile raw(ini);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    raw.write("[ports]\ncom2=" + m.link(kAdapterB).toUtf8() + "\n\x01\x02 garbage\ncom3=not a path\n[ui\n");
    raw.close();

    m.start();
    QCOMPARE(m.boxes.count(), 0);
    QVERIFY(test::serialLine(*m.window)->isOpen());
    QVERIFY2(m.tooltip(0).contains(m.link(kAdapterA)), qPrintable(m.tooltip(0)));
    QVERIFY2(m.tooltip(1).contains(m.link(kAdapterB)), qPrintable(m.tooltip(1)));
    QVERIFY(a.write(sequenceFrames(0, 1)));
    QTRY_COMPARE(m.rows(), std::int64_t(1));
    QVERIFY2(!m.status().contains(QStringLiteral("cannot be saved")), qPrintable(m.status()));
    const PortSettings saved = SettingsFile(ini).ports();
    QCOMPARE(saved.com[0], m.link(kAdapterA));
    QCOMPARE(saved.com[1], m.link(kAdapterB));
    // The lines that could not be read are the engineer's to mend: the line
    // says which, and the save left them as they were.
    QVERIFY2(m.status().contains(ini + QStringLiteral(": line 3 is not used")), qPrintable(m.status()));
    QVERIFY2(m.status().contains(QStringLiteral("; line 5 is no [section] header")), qPrintable(m.status()));
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(raw.readAll().contains("\n\x01\x02 garbage\n"));
}

// Far larger than any settings file: the line says that it is not read, the
// ports are numbered as without it, and it is left exactly as it was.
void TestPorts::oversizedIniIsNeitherReadNorWritten()
{
    Machine m;
    Pty a;
    Pty b;
    QVERIFY(a.isValid() && b.isValid());
    m.plug(kAdapterA, a);
    m.plug(kAdapterB, b);
    const QString ini = SettingsFile::pathIn(m.programDir.path());
    // Read, it would put B on Com 1.
    QByteArray text = "[ports]\ncom1=" + m.link(kAdapterB).toUtf8() + "\n";
    text += ';' + QByteArray(1024 * 1024 + 1 - text.size() - 2, 'x') + '\n';
    QFile raw(ini);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    QCOMPARE(raw.write(text), text.size());
    raw.close();

    m.start();
    QCOMPARE(m.boxes.count(), 0);
    QVERIFY2(m.tooltip(0).contains(m.link(kAdapterA)), qPrintable(m.tooltip(0)));
    QVERIFY2(m.tooltip(1).contains(m.link(kAdapterB)), qPrintable(m.tooltip(1)));
    QVERIFY(test::serialLine(*m.window)->isOpen());
    QVERIFY(a.write(sequenceFrames(0, 1)));
    QTRY_COMPARE(m.rows(), std::int64_t(1));
    QTRY_VERIFY2(m.status().contains(ini + QStringLiteral(" is larger than 1 MiB and is not read")),
                 qPrintable(m.status()));
    QVERIFY2(
        test::statusLine(*m.window)->fullText().contains(QStringLiteral("tarnwick.ini is over 1 MiB; defaults apply")),
        qPrintable(test::statusLine(*m.window)->fullText()));
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(raw.readAll() == text);
}

// The folder takes no new file, not even root's, but tarnwick.ini in it is
// writable: a port plugged in meanwhile gets its line all the same.
void TestPorts::newAdapterIsSavedWhileTheFolderIsImmutable()
{
    Machine m;
    Pty a;
    QVERIFY(a.isValid());
    m.plug(kAdapterA, a);
    m.start();
    QVERIFY(test::serialLine(*m.window)->isOpen());
    const QString ini = SettingsFile::pathIn(m.programDir.path());
    QTRY_COMPARE(SettingsFile(ini).ports().com[0], m.link(kAdapterA));

    if (!setImmutableFlag(m.programDir.path(), true))
        QSKIP("setting the immutable flag needs root and a file system that has it (ext4)");
    // Before the window ends: its exit removes the store's log files.
    auto mutableAgain = qScopeGuard([&] { setImmutableFlag(m.programDir.path(), false); });
    Pty b;
    QVERIFY(b.isValid());
    m.plug(kAdapterB, b);
    QTRY_VERIFY_WITH_TIMEOUT(m.tooltip(1).contains(m.link(kAdapterB)), 10000);
    QTRY_COMPARE(SettingsFile(ini).ports().com[1], m.link(kAdapterB));
    QCOMPARE(SettingsFile(ini).ports().com[0], m.link(kAdapterA));
    QVERIFY2(!m.status().contains(QStringLiteral("cannot be saved")), qPrintable(m.status()));
    QVERIFY(setImmutableFlag(m.programDir.path(), false));
    mutableAgain.dismiss();
}

void TestPorts::failedOpeningSaysWhyAndWhatToDo_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<QStringList>("says");
    QTest::newRow("no such device") << QStringLiteral("absent")
                                    << QStringList {"no such device", "waiting for the device"};
    QTest::newRow("permission denied") << QStringLiteral("permission")
                                       << QStringList {"permission denied", "dialout", "log in again"};
    QTest::newRow("busy") << QStringLiteral("busy") << QStringList {"busy", "another program"};
}

void TestPorts::failedOpeningSaysWhyAndWhatToDo()
{
    QFETCH(QString, blocker);
    QFETCH(QStringList, says);
    Machine m;
    Pty first;
    Pty second;
    QVERIFY(first.isValid() && second.isValid());
    m.plug(QStringLiteral("usb-adapter-0"), first);
    m.plug(QStringLiteral("usb-adapter-1"), second);
    m.start();
    QVERIFY2(test::serialLine(*m.window)->isOpen(), qPrintable(m.status()));
    QTRY_VERIFY_WITH_TIMEOUT(m.tooltip(1).contains(m.link(QStringLiteral("usb-adapter-1"))), 30000);

    QSerialPort other;
    if (blocker == QLatin1String("absent")) {
        m.unplug(QStringLiteral("usb-adapter-1"));
    } else if (blocker == QLatin1String("busy")) {
        other.setPortName(second.slavePath());
        QVERIFY2(other.open(QIODevice::ReadOnly), qPrintable(other.errorString()));
    } else if (::geteuid() != 0) {
        QVERIFY(QFile::setPermissions(second.slavePath(), QFileDevice::WriteOwner));
    }
    // The terminal is root's and mode 600; root tries the pick as nobody.
    // Com 1 is closed beforehand: nobody could not remove root's lock file.
    const bool asNobody = blocker == QLatin1String("permission") && ::geteuid() == 0;
    if (asNobody) {
        test::serialLine(*m.window)->close();
        QCOMPARE(::seteuid(65534), 0);
    }
    m.pick(1);
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);

    QCOMPARE(m.boxes.count(), 1);
    QCOMPARE(m.boxes.seen().at(0).text, kWarning);
    QCOMPARE(m.boxes.seen().at(0).title, QStringLiteral("警告"));
    QVERIFY(!test::serialLine(*m.window)->isOpen());
    for (const QString& words : says)
        QTRY_VERIFY2(m.status().contains(words), qPrintable(m.status()));
    QVERIFY2(m.status().contains(QStringLiteral("Com 2")), qPrintable(m.status()));

    if (blocker == QLatin1String("absent")) {
        // Plugged back in after the pick: opened without another one.
        m.plug(QStringLiteral("usb-adapter-1"), second);
        QTRY_VERIFY_WITH_TIMEOUT(test::serialLine(*m.window)->isOpen(), 10000);
        QVERIFY(second.write(sequenceFrames(0, 1)));
        QTRY_COMPARE(m.rows(), std::int64_t(1));
        QCOMPARE(m.boxes.count(), 1);
    }
}

QTEST_MAIN(TestPorts)
#include "test_ports.moc"
