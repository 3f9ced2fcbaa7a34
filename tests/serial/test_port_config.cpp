#include <memory>

#include <QFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "common/control_error.h"
#include "serial/mscomm.h"
#include "serial/port_config.h"
#include "pty.h"

using tarnwick::ConfigurePort;
using tarnwick::ControlError;
using tarnwick::MSComm;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

// True when nobody holds the device: another program could open it.
bool released(const QString& device)
{
    QSerialPort other(device);
    return other.open(QIODevice::ReadOnly);
}

QList<bool> openChanges(const QSignalSpy& spy)
{
    QList<bool> out;
    for (const QList<QVariant>& args : spy)
        out.append(args.at(0).toBool());
    return out;
}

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
    ScopedComPort com(listIndex + 1, pty.slavePath());
    MSComm comm;
    ConfigurePort(comm, listIndex);

    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.CommPort(), listIndex + 1);
    QCOMPARE(comm.DeviceName(), pty.slavePath());
    QCOMPARE(comm.InputMode(), int(tarnwick::comInputModeBinary));
    QCOMPARE(comm.InBufferSize(), 12000);
    QCOMPARE(comm.Settings(), QStringLiteral("19200,e,8,1"));
    QCOMPARE(comm.RThreshold(), 12);
    QCOMPARE(comm.InputLen(), 12);
    QVERIFY(!released(pty.slavePath()));
}

void TestPortConfig::missingPortThrowsAndLeavesNoneOpen()
{
    QTemporaryDir dir;
    ScopedComPort com2(2, dir.filePath(QStringLiteral("absent")));
    MSComm comm;
    QVERIFY_THROWS_EXCEPTION(ControlError, ConfigurePort(comm, 1));
    QVERIFY(!comm.PortOpen());
    QCOMPARE(comm.CommPort(), 2);
}

void TestPortConfig::pickClosesOldPortFirst()
{
    Pty first;
    Pty second;
    QVERIFY(first.isValid() && second.isValid());
    ScopedComPort com1(1, first.slavePath());
    ScopedComPort com2(2, second.slavePath());
    MSComm comm;
    QSignalSpy changes(&comm, &MSComm::PortOpenChanged);
    QByteArray received;
    connect(&comm, &MSComm::OnComm, this, [&] { received += comm.Input(); });

    ConfigurePort(comm, 0);
    ConfigurePort(comm, 1);
    QCOMPARE(openChanges(changes), (QList<bool> {true, false, true}));
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.CommPort(), 2);
    QVERIFY(released(first.slavePath()));
    QVERIFY(!released(second.slavePath()));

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
    MSComm comm;
    QSignalSpy changes(&comm, &MSComm::PortOpenChanged);

    ConfigurePort(comm, 0);
    QVERIFY_THROWS_EXCEPTION(ControlError, ConfigurePort(comm, 2));
    QVERIFY(!comm.PortOpen());
    QVERIFY(!comm.isReopening());
    QCOMPARE(openChanges(changes), (QList<bool> {true, false}));
    QVERIFY(released(first.slavePath()));

    // And the operator can go back to a working port.
    ConfigurePort(comm, 0);
    QVERIFY(comm.PortOpen());
}

void TestPortConfig::pickingTheSamePortAgainReopensIt()
{
    Pty pty;
    QVERIFY(pty.isValid());
    ScopedComPort com1(1, pty.slavePath());
    MSComm comm;
    QSignalSpy changes(&comm, &MSComm::PortOpenChanged);
    ConfigurePort(comm, 0);
    ConfigurePort(comm, 0);
    QCOMPARE(openChanges(changes), (QList<bool> {true, false, true}));
    QVERIFY(comm.PortOpen());
}

void TestPortConfig::noSelectionIsAFailedPick()
{
    Pty pty;
    QVERIFY(pty.isValid());
    ScopedComPort com1(1, pty.slavePath());
    MSComm comm;
    ConfigurePort(comm, 0);
    QVERIFY_THROWS_EXCEPTION(ControlError, ConfigurePort(comm, -1));
    QVERIFY(!comm.PortOpen());
}

void TestPortConfig::absentDeviceIsOpenedWhenPluggedIn()
{
    // The operator picks the port, then plugs the adapter in.
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-instrument"));
    ScopedComPort com2(2, link);
    MSComm comm;
    QByteArray received;
    connect(&comm, &MSComm::OnComm, this, [&] { received += comm.Input(); });
    QVERIFY_THROWS_EXCEPTION(ControlError, ConfigurePort(comm, 1));
    QVERIFY(!comm.PortOpen());

    Pty pty;
    QVERIFY(pty.isValid());
    QVERIFY(QFile::link(pty.slavePath(), link));
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), 30000);
    QCOMPARE(comm.CommPort(), 2);
    QVERIFY(pty.write(QByteArray(24, 'p')));
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray(24, 'p'), 30000);
}

void TestPortConfig::warningTexts()
{
    QCOMPARE(tarnwick::portWarningText(), QString::fromUtf8("该端口不能正常使用,请确认后重新选择"));
    QCOMPARE(tarnwick::portWarningTitle(), QString::fromUtf8("警告"));
}

QTEST_MAIN(TestPortConfig)
#include "test_port_config.moc"
