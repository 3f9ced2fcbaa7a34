// The instrument's adapter goes away while the port is open, and comes back.

#include <memory>

#include <sys/resource.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QtTest>

#include "fault_fixture.h"
#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const QString kLost = QStringLiteral("lost, waiting for the device to come back");
// After the device in brackets, so that "not open" is no "open".
const QString kOpen = QStringLiteral(") open");
const QString kClosed = QStringLiteral(") not open");

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// "Com 1" is a link to the adapter's terminal, as udev names one, so the
// adapter can go and come back under the same name.
struct Adapter {
    QTemporaryDir dir;
    QString link = dir.filePath(QStringLiteral("ttyUSB-instrument"));
    std::unique_ptr<Pty> pty = std::make_unique<Pty>();
    ScopedComPort com1 {1, link};
    MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;

    Adapter()
    {
        QFile::link(pty->slavePath(), link);
        window = std::make_unique<Tarnwick>(dir.path());
        window->start();
        window->show();
    }
    // Pulled out: its terminal is gone for good.
    void pull() { pty->closeMaster(); }
    // Plugged in again: a new terminal under the old name.
    void plugIn()
    {
        pty = std::make_unique<Pty>();
        QFile::remove(link);
        QFile::link(pty->slavePath(), link);
    }
    // The whole line: the test's temporary paths make it longer than the
    // window, which shows it cut with an ellipsis.
    // The whole status: the line names the port, its tooltip the device too.
    QString status() const { return test::statusLine(*window)->toolTip(); }
    std::int64_t rows() const { return test::DataGrid1(*window)->model()->rowCount(); }
    void pick(int index)
    {
        test::list232(*window)->setCurrentIndex(index);
        emit test::list232(*window)->activated(index);
    }
};

} // namespace

class TestUnplugged : public QObject {
    Q_OBJECT

private slots:
    void lostPortIsShownAndReopenedWhenBack_data();
    void lostPortIsShownAndReopenedWhenBack();
    void pickOpensTheReturnedDeviceAtOnce();
    void failedPickWhileGoneWaitsForTheDeviceAndSaysSo();
};

void TestUnplugged::lostPortIsShownAndReopenedWhenBack_data()
{
    QTest::addColumn<bool>("hangUp");
    // The terminal vanishes (its other end closed): a new one takes the name.
    QTest::newRow("terminal gone") << false;
    // The driver hangs the terminal up, as for a pulled USB adapter; the
    // device node stays and works again.
    QTest::newRow("hung up") << true;
}

void TestUnplugged::lostPortIsShownAndReopenedWhenBack()
{
    QFETCH(bool, hangUp);
    Adapter a;
    Tarnwick& w = *a.window;
    QVERIFY(test::serialLine(w)->isOpen());
    QVERIFY(a.pty->write(sequenceFrames(0, 3)));
    QTRY_COMPARE(a.rows(), std::int64_t(3));
    QTRY_VERIFY(a.status().contains(kOpen));

    if (hangUp) {
        if (!a.pty->hangUp())
            QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
    } else {
        a.pull();
    }
    QTRY_VERIFY(!test::serialLine(w)->isOpen());
    QTRY_VERIFY2(a.status().contains(kLost), qPrintable(a.status()));
    QVERIFY(a.status().contains(a.link));

    if (!hangUp) {
        // Gone for a while: the window waits without spinning and without boxes.
        const double before = cpuSeconds();
        QTest::qWait(1200);
        const double used = cpuSeconds() - before;
        QVERIFY2(used < 0.5, qPrintable(QStringLiteral("%1 s of CPU while the device was gone").arg(used)));
        QVERIFY(!test::serialLine(w)->isOpen());
        QVERIFY(a.status().contains(kLost));
        a.plugIn();
    }
    QTRY_VERIFY_WITH_TIMEOUT(test::serialLine(w)->isOpen(), 5000);
    QTRY_VERIFY2(a.status().contains(kOpen), qPrintable(a.status()));
    QVERIFY(!a.status().contains(kLost));
    QCOMPARE(a.boxes.count(), 0);

    QVERIFY(a.pty->write(sequenceFrames(3, 2)));
    QTRY_COMPARE(a.rows(), std::int64_t(5));
    QCOMPARE(sequenceMismatch(sequenceInStore(storePath(a.dir.path()))), QString());
}

void TestUnplugged::pickOpensTheReturnedDeviceAtOnce()
{
    Adapter a;
    Tarnwick& w = *a.window;
    a.pull();
    QTRY_VERIFY(a.status().contains(kLost));
    a.plugIn();
    // The operator does not wait for the next retry: a pick opens it now.
    a.pick(0);
    QVERIFY(test::serialLine(w)->isOpen());
    QCOMPARE(a.boxes.count(), 0);
    QTRY_VERIFY(a.status().contains(kOpen));
    QVERIFY(a.pty->write(sequenceFrames(0, 2)));
    QTRY_COMPARE(a.rows(), std::int64_t(2));
}

void TestUnplugged::failedPickWhileGoneWaitsForTheDeviceAndSaysSo()
{
    Adapter a;
    Tarnwick& w = *a.window;
    a.pull();
    QTRY_VERIFY(a.status().contains(kLost));
    QFile::remove(a.link);

    a.pick(0);
    QTRY_COMPARE(a.boxes.count(), 1);
    QCOMPARE(a.boxes.seen().at(0).text, QStringLiteral("该端口不能正常使用,请确认后重新选择"));
    QVERIFY(!test::serialLine(w)->isOpen());
    // The pick ended the wait for the lost terminal and began one for the
    // picked device, which is not there: the line says which.
    QTRY_VERIFY2(a.status().contains(kClosed) && a.status().contains(QStringLiteral("waiting for the device")),
                 qPrintable(a.status()));
    QVERIFY2(!a.status().contains(kLost), qPrintable(a.status()));

    a.plugIn();
    QTRY_VERIFY_WITH_TIMEOUT(test::serialLine(w)->isOpen(), 5000);
    QCOMPARE(a.boxes.count(), 1);
    QTRY_VERIFY(a.status().contains(kOpen));
    QVERIFY(a.pty->write(sequenceFrames(0, 1)));
    QTRY_COMPARE(a.rows(), std::int64_t(1));
}

QTEST_MAIN(TestUnplugged)
#include "test_unplugged.moc"
