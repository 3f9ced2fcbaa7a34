/*
 * Checks that ConfigurePort turns a list index into an open SerialLine, or into a thrown PortError
 * with the line closed. Pseudo-terminals stand in for the serial ports: a ScopedComPort ties a Com
 * number to a device path, Ports builds the watch that resolves it, and ConfigurePort opens the
 * line through that watch. Bytes written on the terminal's master side then have to come out of
 * the line's received signal. That delivery needs a running event loop, which the QTRY macros
 * supply while they wait.
 */
#include <memory>

#include <termios.h>

#include <QFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "pty.h"
#include "serial/port_config.h"
#include "serial/port_watch.h"
#include "serial/serial_line.h"
#include "settings/settings_file.h"

using tarnwick::ConfigurePort;
using tarnwick::PortError;
using tarnwick::PortWatch;
using tarnwick::SerialLine;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

// True when nobody holds the device: another program could open it.
bool released(const QString& device)
{
    // QSerialPort opens a device for exclusive use, so this open fails while a line holds it. The
    // probe lets go again when it is destroyed on return.
    QSerialPort other(device);
    return other.open(QIODevice::ReadOnly);
}

// One entry per openChanged signal, in order of emission: open, close, open gives {true, false,
// true}.
QList<bool> openChanges(const QSignalSpy& spy)
{
    QList<bool> out;
    for (const QList<QVariant>& args : spy)
        out.append(args.at(0).toBool());
    return out;
}

// The numbering the program runs with, in a folder of its own: no ports
// found, so each "Com N" opens what TARNWICK_COMN names (set before it is made).
struct Ports {
    // Must stay ahead of watch: members are initialised in order of declaration, and watch takes
    // its paths from dir.
    QTemporaryDir dir;
    PortWatch watch {tarnwick::SettingsFile(dir.filePath(QStringLiteral("tarnwick.ini"))),
                     tarnwick::SerialRoots {dir.filePath(QStringLiteral("by-id")),
                                            dir.filePath(QStringLiteral("by-path")), false, dir.path()}};
};

} // namespace

class TestPortConfig : public QObject {
    Q_OBJECT
private slots:
    void listEntries();
    void configuresForTheInstrument_data();
    void configuresForTheInstrument();
    void missingPortThrowsAndLeavesNoneOpen();
    void pickClosesOldPortFirst();
    void failedPickLeavesNoPortOpen();
    void pickingTheSamePortAgainReopensIt();
    void noSelectionIsAFailedPick();
    void absentDeviceIsOpenedWhenPluggedIn();
    void warningTexts();
};

void TestPortConfig::listEntries()
{
    QCOMPARE(tarnwick::portListEntries(),
             (QStringList {QStringLiteral("Com 1"), QStringLiteral("Com 2"), QStringLiteral("Com 3"),
                           QStringLiteral("Com 4")}));
    // The list counts from 0 and the ports from 1, so index 0 is Com 1 and index 3 is Com 4.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(tarnwick::portNumberForListIndex(i), i + 1);
}

void TestPortConfig::configuresForTheInstrument_data()
{
    QTest::addColumn<int>("listIndex");
    for (int i = 0; i < 4; ++i)
        QTest::addRow("Com %d", i + 1) << i;
}

void TestPortConfig::configuresForTheInstrument()
{
    QFETCH(int, listIndex);
    Pty pty;
    QVERIFY(pty.isValid());
    // Takes the Com number, not the index: the row with index 2 sets up Com 3.
    ScopedComPort com(listIndex + 1, pty.slavePath());
    Ports ports;
    SerialLine line;
    ConfigurePort(line, ports.watch, listIndex);

    QVERIFY(line.isOpen());
    QCOMPARE(line.device(), pty.slavePath());
    QVERIFY(!released(pty.slavePath()));
    // A pseudo-terminal keeps the speed it is given (its parity and size are its own).
    termios tio {};
    // Terminal settings belong to the device, not to a descriptor, so the test's own slave
    // descriptor shows what the line has set.
    QCOMPARE(tcgetattr(pty.slaveFd(), &tio), 0);
    QCOMPARE(cfgetispeed(&tio), speed_t(B19200));
    // Every byte comes as it is sent.
    QByteArray received;
    connect(&line, &SerialLine::received, this, [&](const QByteArray& b) { received += b; });
    // 0xFF is the value that parity marking doubles; if the pairs were not folded back, 24 bytes
    // would come out instead of 12.
    QVERIFY(pty.write(QByteArray(12, char(0xFF))));
    QTRY_COMPARE(received, QByteArray(12, char(0xFF)));
}

void TestPortConfig::missingPortThrowsAndLeavesNoneOpen()
{
    QTemporaryDir dir;
    ScopedComPort com2(2, dir.filePath(QStringLiteral("absent")));
    Ports ports;
    SerialLine line;
    QVERIFY_THROWS_EXCEPTION(PortError, ConfigurePort(line, ports.watch, 1));
    QVERIFY(!line.isOpen());
    // The failed path stays readable on the closed line.
    QCOMPARE(line.device(), dir.filePath(QStringLiteral("absent")));
}

void TestPortConfig::pickClosesOldPortFirst()
{
    Pty first;
    Pty second;
    QVERIFY(first.isValid() && second.isValid());
    ScopedComPort com1(1, first.slavePath());
    ScopedComPort com2(2, second.slavePath());
    Ports ports;
    SerialLine line;
    QSignalSpy changes(&line, &SerialLine::openChanged);
    QByteArray received;
    connect(&line, &SerialLine::received, this, [&](const QByteArray& b) { received += b; });

    ConfigurePort(line, ports.watch, 0);
    ConfigurePort(line, ports.watch, 1);
    // The false between the two trues shows that the first port was closed before the second one
    // opened.
    QCOMPARE(openChanges(changes), (QList<bool> {true, false, true}));
    QVERIFY(line.isOpen());
    QCOMPARE(line.device(), second.slavePath());
    QVERIFY(released(first.slavePath()));
    QVERIFY(!released(second.slavePath()));

    // Written to the old port first: had the line still listened there, the 'o' bytes would keep
    // received from matching.
    QVERIFY(first.write(QByteArray(12, 'o')));
    QVERIFY(second.write(QByteArray(12, 'n')));
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray(12, 'n'), 30000);
}

void TestPortConfig::failedPickLeavesNoPortOpen()
{
    Pty first;
    QVERIFY(first.isValid());
    QTemporaryDir dir;
    ScopedComPort com1(1, first.slavePath());
    ScopedComPort com3(3, dir.filePath(QStringLiteral("absent")));
    Ports ports;
    SerialLine line;
    QSignalSpy changes(&line, &SerialLine::openChanged);

    ConfigurePort(line, ports.watch, 0);
    QVERIFY_THROWS_EXCEPTION(PortError, ConfigurePort(line, ports.watch, 2));
    QVERIFY(!line.isOpen());
    // The line must not be trying to get the old port back either.
    QVERIFY(!line.isReopening());
    // The failed open adds no entry; the false comes from closing Com 1.
    QCOMPARE(openChanges(changes), (QList<bool> {true, false}));
    QVERIFY(released(first.slavePath()));

    // And the operator can go back to a working port.
    ConfigurePort(line, ports.watch, 0);
    QVERIFY(line.isOpen());
}

void TestPortConfig::pickingTheSamePortAgainReopensIt()
{
    Pty pty;
    QVERIFY(pty.isValid());
    ScopedComPort com1(1, pty.slavePath());
    Ports ports;
    SerialLine line;
    QSignalSpy changes(&line, &SerialLine::openChanged);
    ConfigurePort(line, ports.watch, 0);
    ConfigurePort(line, ports.watch, 0);
    // An unchanged index is no shortcut: the port goes through a full close and open.
    QCOMPARE(openChanges(changes), (QList<bool> {true, false, true}));
    QVERIFY(line.isOpen());
}

void TestPortConfig::noSelectionIsAFailedPick()
{
    Pty pty;
    QVERIFY(pty.isValid());
    ScopedComPort com1(1, pty.slavePath());
    Ports ports;
    SerialLine line;
    ConfigurePort(line, ports.watch, 0);
    // An index of -1 throws like an absent device, and the port opened before it is closed as
    // well.
    QVERIFY_THROWS_EXCEPTION(PortError, ConfigurePort(line, ports.watch, -1));
    QVERIFY(!line.isOpen());
}

void TestPortConfig::absentDeviceIsOpenedWhenPluggedIn()
{
    // The operator picks the port, then plugs the adapter in.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-instrument"));
    ScopedComPort com2(2, link);
    Ports ports;
    SerialLine line;
    QByteArray received;
    connect(&line, &SerialLine::received, this, [&](const QByteArray& b) { received += b; });
    // The pick throws, yet leaves the line waiting for this path: it opens below without a second
    // ConfigurePort call.
    QVERIFY_THROWS_EXCEPTION(PortError, ConfigurePort(line, ports.watch, 1));
    QVERIFY(!line.isOpen());

    Pty pty;
    QVERIFY(pty.isValid());
    // Making the link plays the part of plugging in, as the awaited path now leads to a real
    // terminal.
    QVERIFY(QFile::link(pty.slavePath(), link));
    QTRY_VERIFY_WITH_TIMEOUT(line.isOpen(), 30000);
    // The line keeps the name it was given, not the terminal the link points to.
    QCOMPARE(line.device(), link);
    QVERIFY(pty.write(QByteArray(24, 'p')));
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray(24, 'p'), 30000);
}

void TestPortConfig::warningTexts()
{
    // The text says that the port cannot be used normally and asks the operator to check and
    // choose again; the title means "Warning".
    QCOMPARE(tarnwick::portWarningText(), QString::fromUtf8("该端口不能正常使用,请确认后重新选择"));
    QCOMPARE(tarnwick::portWarningTitle(), QString::fromUtf8("警告"));
}

QTEST_MAIN(TestPortConfig)
#include "test_port_config.moc"
