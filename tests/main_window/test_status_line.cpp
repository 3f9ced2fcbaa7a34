// What the status line says about the port.

#include <QtTest>

#include "status_line.h"

using namespace tarnwick;

// Fills a StatusInfo from each row of a table, has statusText turn it into text, and checks which
// words that text holds and which it must not. No window is made. Declaring the two enums as
// metatypes lets them serve as columns of the table.
Q_DECLARE_METATYPE(tarnwick::PortState)
Q_DECLARE_METATYPE(tarnwick::OpenFailure)

class TestStatusLine : public QObject {
    Q_OBJECT

private slots:
    void portPart_data();
    void portPart();
};

// 已打开 means open, 未打开 not open and 连接已断开 connection lost. Neither of the first two contains the
// other, so a row can ask for one and forbid the other.
void TestStatusLine::portPart_data()
{
    QTest::addColumn<PortState>("state");
    QTest::addColumn<OpenFailure>("failure");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QStringList>("never");

    // Must stay the same path as info.device in portPart, since the expected texts are built from
    // it.
    const QString dev = QStringLiteral("/dev/serial/by-id/usb-Prolific-if00-port0");
    QTest::newRow("open, with the port's description")
        << PortState::Open << OpenFailure::None << QStringLiteral("USB-Serial Controller") << QStringList {}
        << QStringList {"Com 1 (" + dev + ", USB-Serial Controller) 已打开"} << QStringList {"未打开"};
    // With no description the comma must go too: ", )" would be what an empty one leaves behind.
    QTest::newRow("open, the system gives no description")
        << PortState::Open << OpenFailure::None << QString() << QStringList {} << QStringList {"Com 1 (" + dev + ") 已打开"}
        << QStringList {", )"};
    QTest::newRow("no such device, waiting for it")
        << PortState::Awaiting << OpenFailure::NoDevice << QString() << QStringList {}
        << QStringList {"未打开", "no such device", "waiting for the device"} << QStringList {"已打开", "连接已断开"};
    // A Closed port must not claim to be waiting, unlike the Awaiting row above.
    QTest::newRow("permission denied, with the remedy")
        << PortState::Closed << OpenFailure::PermissionDenied << QString() << QStringList {}
        << QStringList {"未打开", "permission denied", "join the group dialout", "log in again"} << QStringList {"waiting"};
    QTest::newRow("busy") << PortState::Closed << OpenFailure::Busy << QString() << QStringList {}
                          << QStringList {"未打开", "busy", "another program"} << QStringList {"waiting"};
    QTest::newRow("lost after an unplug")
        << PortState::Lost << OpenFailure::NoDevice << QString() << QStringList {}
        << QStringList {"连接已断开,等待设备重新连接"} << QStringList {"未打开"};
    // The expected words are fragments of the notices, enough to find each one in the line.
    QTest::newRow("notices, each once")
        << PortState::Open << OpenFailure::None << QString()
        << QStringList {"/dev/serial/by-id/usb-fifth has no number", "The port numbers cannot be saved"}
        << QStringList {"usb-fifth has no number", "cannot be saved"} << QStringList {};
}

void TestStatusLine::portPart()
{
    QFETCH(PortState, state);
    QFETCH(OpenFailure, failure);
    QFETCH(QString, description);
    QFETCH(QStringList, notices);
    QFETCH(QStringList, says);
    QFETCH(QStringList, never);

    StatusInfo info;
    info.portName = QStringLiteral("Com 1");
    info.device = QStringLiteral("/dev/serial/by-id/usb-Prolific-if00-port0");
    info.portDescription = description;
    info.port = state;
    info.failure = failure;
    info.rows = 0;
    info.notices = notices;
    const QString text = statusText(info);
    // Counting instead of just searching also catches a text that says the same thing twice.
    for (const QString& words : says)
        QVERIFY2(text.count(words) == 1, qPrintable(text));
    for (const QString& words : never)
        QVERIFY2(!text.contains(words), qPrintable(text));
}

QTEST_MAIN(TestStatusLine)
#include "test_status_line.moc"
