// What the status line says: the port, the yield, rows that wait.

#include <QtTest>

#include "station/station_notices.h"
#include "ui/status_line.h"

using namespace tarnwick;

// The state and failure columns of portPart_data() travel through Qt's meta-type system. The macro
// has to stand outside any namespace, hence the qualified names.
Q_DECLARE_METATYPE(tarnwick::PortState)
Q_DECLARE_METATYPE(tarnwick::OpenFailure)

class TestStatusLine : public QObject {
    Q_OBJECT

private slots:
    // QTest pairs a test with its rows by the _data suffix, so the two names can only be changed
    // together.
    void portPart_data();
    void portPart();
    void yieldOfTheCountedVerdicts_data()
    {
        QTest::addColumn<qint64>("passed");
        QTest::addColumn<qint64>("failed");
        QTest::addColumn<QString>("text");
        // Minus one stands for a count that is not known yet. The text is then empty, so that no
        // false zero is shown.
        QTest::newRow("still counting") << qint64(-1) << qint64(-1) << QString();
        // With no rows there is nothing to divide by, so the percentage is left out and only the
        // counts remain.
        QTest::newRow("no rows: no yield") << qint64(0) << qint64(0) << QStringLiteral("PASS 0  FAIL 0");
        QTest::newRow("all pass") << qint64(5) << qint64(0) << QStringLiteral("PASS 5  FAIL 0  yield 100.0 %");
        QTest::newRow("all fail") << qint64(0) << qint64(3) << QStringLiteral("PASS 0  FAIL 3  yield 0.0 %");
        // 2 of 3 is 66.666..., shown as 66.7.
        QTest::newRow("rounded to a tenth") << qint64(2) << qint64(1) << QStringLiteral("PASS 2  FAIL 1  yield 66.7 %");
        // 999001 of 1000000 is 99.9001 percent, shown as 99.9: failures among many rows must not
        // round up to a full yield here.
        QTest::newRow("a million rows") << qint64(999001) << qint64(999)
                                        << QStringLiteral("PASS 999001  FAIL 999  yield 99.9 %");
    }

    void yieldOfTheCountedVerdicts()
    {
        QFETCH(qint64, passed);
        QFETCH(qint64, failed);
        QFETCH(QString, text);
        QCOMPARE(yieldText(passed, failed), text);
        StatusInfo info;
        info.passed = passed;
        info.failed = failed;
        // The same counts go through the whole line: the yield part is either its last part or
        // missing altogether.
        QCOMPARE(statusText(info).contains(QStringLiteral("PASS")), !text.isEmpty());
        if (!text.isEmpty())
            QVERIFY(statusText(info).endsWith(text));
    }

    // The line says in a few words why rows wait, first; its details say it
    // in SQLite's.
    void waitingRowsComeFirstInShortWords()
    {
        StatusInfo info;
        info.portName = QStringLiteral("Com 1");
        info.port = PortState::Open;
        info.rows = 10;
        info.waiting = 42;
        // The two texts describe one failure: writeError is SQLite's message and belongs to the
        // details, writeSummary is the short form for the line.
        info.writeError = QStringLiteral("database is locked");
        info.writeSummary = QStringLiteral("locked by another program");
        const QString shown = statusText(info);
        const QString details = statusDetails(info);
        // The space after the number makes sure that the count is exactly 42 and not the start of
        // a longer one.
        QVERIFY2(shown.startsWith(QStringLiteral("42 ")), qPrintable(shown));
        QVERIFY(shown.contains(info.writeSummary));
        QVERIFY(!shown.contains(info.writeError));
        QVERIFY(details.startsWith(QStringLiteral("42 ")));
        QVERIFY(details.contains(info.writeError));
        QVERIFY(shown.contains(QStringLiteral("Com 1")) && details.contains(QStringLiteral("Com 1")));
        // Once nothing waits and both texts are cleared, the line has to begin with the port
        // again.
        info.waiting = 0;
        info.writeError.clear();
        info.writeSummary.clear();
        QVERIFY(statusText(info).startsWith(QStringLiteral("Com 1")));
        // With no device path and no write error, line and details have the same parts in the same
        // order. Only the joint differs: the separator in one, a line break in the other.
        QCOMPARE(statusText(info).split(kStatusSeparator), statusDetails(info).split(u'\n'));
    }

    // What happened and is over can be acknowledged; what is still true
    // (rows waiting, rows the server lost) cannot. Only notices that need
    // action are red.
    void noticesComeFirstInASectionOfTheirOwn_data()
    {
        // The kind picks which field of StatusInfo the test fills; the two flags are what the
        // notice section must then report.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("alarm");
        QTest::addColumn<bool>("acknowledgeable");
        QTest::newRow("store replaced") << "store" << true << true;
        QTest::newRow("rows waiting on a locked store") << "waiting" << true << false;
        QTest::newRow("server lost rows") << "server" << true << false;
        QTest::newRow("port without a number") << "port" << true << true;
        QTest::newRow("rows added at start") << "info" << false << true;
    }
    void noticesComeFirstInASectionOfTheirOwn()
    {
        QFETCH(QString, kind);
        QFETCH(bool, alarm);
        QFETCH(bool, acknowledgeable);
        StatusInfo info;
        info.portName = QStringLiteral("Com 1");
        info.port = PortState::Open;
        info.rows = 5;
        info.passed = 4;
        info.failed = 1;
        // Holds the text expected in the notice section, set by whichever branch matches the kind.
        QString notice;
        // The inner brackets are needed because << binds tighter than =. Without them the still
        // empty notice would be appended and the list then assigned to.
        if (kind == QLatin1String("store"))
            info.storeNotices << (notice = storeReplacedNotice());
        if (kind == QLatin1String("waiting")) {
            // This notice is not handed in ready-made: it is put together from the count and the
            // short summary, and SQLite's message stays out of it.
            info.waiting = 3;
            info.writeError = QStringLiteral("database is locked");
            info.writeSummary = QStringLiteral("locked by another program");
            notice = QStringLiteral("3 record(s) waiting to be saved: locked by another program (retrying)");
        }
        if (kind == QLatin1String("server")) {
            // The server's ordinary state and its notice are separate fields, and whether the
            // notice is an alarm comes with it as a flag.
            info.central = QStringLiteral("Server: sending");
            info.centralNotice = notice = QStringLiteral("Server lost 7 record(s) already sent; sending them again");
            info.centralAlarm = true;
        }
        if (kind == QLatin1String("port"))
            info.notices << (notice = QStringLiteral("/dev/serial/by-id/usb-fifth has no number"));
        if (kind == QLatin1String("info"))
            info.infoNotices << (notice = rescuedAtStartNotice(2));
        const StatusSections s = statusSections(info);
        QCOMPARE(s.notice, notice);
        QCOMPARE(s.noticeIsAlarm, alarm);
        QCOMPARE(s.noticeAcknowledgeable, acknowledgeable);
        // The notice goes before the port, and the port reads "Com 1 open" without brackets, as
        // the line leaves the device out.
        QVERIFY(statusText(info).startsWith(notice + kStatusSeparator + QStringLiteral("Com 1 open")));
        // Only the beginning is compared, since the details may go on in other words. For waiting
        // rows the 20 characters are "3 record(s) waiting ", before any reason is given.
        QVERIFY(s.details.startsWith(notice.left(20)));
        // Records and yield keep sections of their own whatever the notice is; 4 of 5 gives 80.0
        // percent.
        QCOMPARE(s.records, QStringLiteral("records: 5"));
        QCOMPARE(s.yield, QStringLiteral("PASS 4  FAIL 1  yield 80.0 %"));
    }

    // What the frame reader threw away, in bytes, and only once it did.
    void discardedBytesInPlainWords()
    {
        StatusInfo info;
        info.accepted = 12;
        QCOMPARE(statusSections(info).discarded, QString());
        // Two rejected frames with 17 bytes between them: the text gives the bytes, not the number
        // of frames, and the accepted count stays at 12.
        info.rejected = 2;
        info.discardedBytes = 17;
        QCOMPARE(statusSections(info).discarded, QStringLiteral("bytes of broken frames discarded: 17"));
        QCOMPARE(statusSections(info).frames, QStringLiteral("frames received: 12"));
    }
};

// In each row, says lists words that must stand in the details exactly once, and never lists words
// that neither the details nor the line may contain.
void TestStatusLine::portPart_data()
{
    QTest::addColumn<PortState>("state");
    QTest::addColumn<OpenFailure>("failure");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QStringList>("never");

    const QString dev = QStringLiteral("/dev/serial/by-id/usb-Prolific-if00-port0");
    // The closing bracket before "open" is part of the expected text, because "not open" also ends
    // in "open".
    QTest::newRow("open, with the port's description")
        << PortState::Open << OpenFailure::None << QStringLiteral("USB-Serial Controller") << QStringList {}
        << QStringList {"Com 1 (" + dev + ", USB-Serial Controller) open"} << QStringList {"not open"};
    // An empty description must take its comma with it; ", )" would be the trace of one left
    // behind.
    QTest::newRow("open, the system gives no description")
        << PortState::Open << OpenFailure::None << QString() << QStringList {}
        << QStringList {"Com 1 (" + dev + ") open"} << QStringList {", )"};
    // Awaiting and Lost can carry the same failure, NoDevice. The words have to tell a device that
    // was not there at opening from one that went away while in use.
    QTest::newRow("no such device, waiting for it")
        << PortState::Awaiting << OpenFailure::NoDevice << QString() << QStringList {}
        << QStringList {"not open", "no such device", "waiting for the device"} << QStringList {") open", "lost"};
    // The text must bring the remedy along with the reason. Closed, unlike Awaiting, must not say
    // that the program is waiting.
    QTest::newRow("permission denied, with the remedy")
        << PortState::Closed << OpenFailure::PermissionDenied << QString() << QStringList {}
        << QStringList {"not open", "permission denied", "join the group dialout", "log in again"}
        << QStringList {"waiting"};
    QTest::newRow("busy") << PortState::Closed << OpenFailure::Busy << QString() << QStringList {}
                          << QStringList {"not open", "busy", "another program"} << QStringList {"waiting"};
    QTest::newRow("lost after an unplug")
        << PortState::Lost << OpenFailure::NoDevice << QString() << QStringList {}
        << QStringList {"lost, waiting for the device to come back"} << QStringList {"not open"};
    // Notices appear beside an open port too, and the count of one in portPart() catches a notice
    // that is printed twice.
    QTest::newRow("notices, each once") << PortState::Open << OpenFailure::None << QString()
                                        << QStringList {"/dev/serial/by-id/usb-fifth has no number",
                                                        "The port numbers cannot be saved"}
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
    // The device's path in the details only: the line has no room for it.
    const QString text = statusDetails(info);
    // A count of exactly one fails both for words that are missing and for words that are
    // repeated.
    for (const QString& words : says)
        QVERIFY2(text.count(words) == 1, qPrintable(text));
    // Both texts are searched here, so unwanted words cannot hide in the short line while the
    // details are right.
    for (const QString& words : never)
        QVERIFY2(!text.contains(words) && !statusText(info).contains(words), qPrintable(text));
    QVERIFY2(statusText(info).contains(QStringLiteral("Com 1 ")), qPrintable(statusText(info)));
    // The short line names the port by its number alone; the path is left to the details.
    QVERIFY2(!statusText(info).contains(info.device), qPrintable(statusText(info)));
}

QTEST_MAIN(TestStatusLine)
#include "test_status_line.moc"
