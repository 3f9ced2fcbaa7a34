// What the status line says: the port, the yield, rows that wait, the
// notice shown and how many wait.

#include <QtTest>

#include "station/station_notices.h"
#include "ui/status_line.h"

using namespace tarnwick;

// A type must be known to QVariant before a test table can carry it in a column. The macro has to
// stand at global scope, which is why the names are spelled with their namespace.
Q_DECLARE_METATYPE(tarnwick::PortState)
Q_DECLARE_METATYPE(tarnwick::OpenFailure)
Q_DECLARE_METATYPE(tarnwick::NoticeLevel)

class TestStatusLine : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a test with its table by name: portPart runs once for each row that
    // portPart_data adds.
    void portPart_data();
    void portPart();
    void yieldOfTheCountedVerdicts_data()
    {
        QTest::addColumn<qint64>("passed");
        QTest::addColumn<qint64>("failed");
        QTest::addColumn<QString>("text");
        // Counts of -1 mean that there is no result yet; the text is then empty rather than a
        // false zero.
        QTest::newRow("still counting") << qint64(-1) << qint64(-1) << QString();
        // With no rows there is nothing to divide by, so the counts stand without a percentage.
        QTest::newRow("no rows: no yield") << qint64(0) << qint64(0) << QStringLiteral("PASS 0  FAIL 0");
        QTest::newRow("all pass") << qint64(5) << qint64(0) << QStringLiteral("PASS 5  FAIL 0  yield 100.0 %");
        QTest::newRow("all fail") << qint64(0) << qint64(3) << QStringLiteral("PASS 0  FAIL 3  yield 0.0 %");
        // 2 of 3 is 66.67 %, shown as 66.7.
        QTest::newRow("rounded to a tenth") << qint64(2) << qint64(1) << QStringLiteral("PASS 2  FAIL 1  yield 66.7 %");
        // 999001 of 1000000 is 99.9001 %, shown as 99.9.
        QTest::newRow("a million rows") << qint64(999001) << qint64(999)
                                        << QStringLiteral("PASS 999001  FAIL 999  yield 99.9 %");
    }

    void yieldOfTheCountedVerdicts()
    {
        QFETCH(qint64, passed);
        QFETCH(qint64, failed);
        QFETCH(QString, text);
        // The same pair is checked twice: by yieldText alone, then through the whole line, where
        // the yield must come last or, while the counts are -1, be left out altogether.
        QCOMPARE(yieldText(passed, failed), text);
        StatusInfo info;
        info.passed = passed;
        info.failed = failed;
        QCOMPARE(statusText(info).contains(QStringLiteral("PASS")), !text.isEmpty());
        if (!text.isEmpty())
            QVERIFY(statusText(info).endsWith(text));
    }

    // The line says in a few words why rows wait; its details say it in
    // SQLite's.
    void waitingRowsInShortWords()
    {
        const QString error = QStringLiteral("database is locked");
        const QString summary = QStringLiteral("locked by another program");
        // The second argument decides the wording. With -1 the rows only wait, and the text opens
        // with the first number, 42; with 7, further down, it opens with "Saving 7" and the first
        // number, 3, gives way. The notice is given the short summary, the details are given
        // SQLite's own words.
        const QString shown = rowsAtRiskNotice(42, -1, summary);
        const QString details = rowsAtRiskDetails(42, -1, error);
        QVERIFY2(shown.startsWith(QStringLiteral("42 ")), qPrintable(shown));
        QVERIFY(shown.contains(summary) && !shown.contains(error));
        QVERIFY(details.startsWith(QStringLiteral("42 ")) && details.contains(error));
        QVERIFY(rowsAtRiskNotice(3, 7, summary).startsWith(QStringLiteral("Saving 7 ")));
        QVERIFY(rowsAtRiskDetails(3, 7, error).contains(error));

        StatusInfo info;
        info.portName = QStringLiteral("Com 1");
        info.port = PortState::Open;
        // A Notice is built from its id, its level, the short text for the line, the whole text
        // for the details and whether it lasts.
        info.notices << Notice {1, NoticeLevel::RowsAtRisk, shown, details, true};
        // shownNotice is a position in notices, not an id, and is -1 when the list is empty. The
        // two have to be changed together, as is done again below.
        info.shownNotice = 0;
        QVERIFY(statusText(info).startsWith(shown + kStatusSeparator + QStringLiteral("Com 1")));
        QVERIFY(statusDetails(info).startsWith(details + u'\n'));
        info.notices.clear();
        info.shownNotice = -1;
        QVERIFY(statusText(info).startsWith(QStringLiteral("Com 1")));
        // No device is set, so line and details hold the same parts here and differ only in what
        // joins them.
        QCOMPARE(statusText(info).split(kStatusSeparator), statusDetails(info).split(u'\n'));
    }

    // What happened and is over can be acknowledged; what is still true
    // (rows waiting, rows the server lost) only steps aside for another.
    // Only notices that need action are red.
    void noticesComeFirstInASectionOfTheirOwn_data()
    {
        QTest::addColumn<NoticeLevel>("level");
        QTest::addColumn<bool>("lasting");
        QTest::addColumn<bool>("alarm");
        QTest::addColumn<bool>("acknowledgeable");
        // Each notice stands alone at first, so it can be acknowledged exactly when it does not
        // last. The alarm follows the level instead: of the levels used here, only Information
        // raises none.
        QTest::newRow("store replaced") << NoticeLevel::Fault << false << true << true;
        QTest::newRow("rows waiting on a locked store") << NoticeLevel::RowsAtRisk << true << true << false;
        QTest::newRow("server lost rows") << NoticeLevel::Fault << true << true << false;
        QTest::newRow("port without a number") << NoticeLevel::Warning << false << true << true;
        QTest::newRow("rows added at start") << NoticeLevel::Information << false << false << true;
    }
    void noticesComeFirstInASectionOfTheirOwn()
    {
        QFETCH(NoticeLevel, level);
        QFETCH(bool, lasting);
        QFETCH(bool, alarm);
        QFETCH(bool, acknowledgeable);
        StatusInfo info;
        info.portName = QStringLiteral("Com 1");
        info.port = PortState::Open;
        info.rows = 5;
        info.passed = 4;
        info.failed = 1;
        const QString notice = QStringLiteral("what the line says");
        // The id 7 differs from the position 0, so a mix-up of the two would fail the check on
        // noticeId.
        info.notices << Notice {7, level, notice, QStringLiteral("what the tooltip says"), lasting};
        info.shownNotice = 0;
        const StatusSections s = statusSections(info);
        QCOMPARE(s.notice, notice);
        QCOMPARE(s.noticeId, std::uint64_t(7));
        QCOMPARE(s.noticeIsAlarm, alarm);
        QCOMPARE(s.noticeAcknowledgeable, acknowledgeable);
        QVERIFY(statusText(info).startsWith(notice + kStatusSeparator + QStringLiteral("Com 1 open")));
        QVERIFY(s.details.startsWith(QStringLiteral("what the tooltip says\n")));
        QVERIFY(!s.details.contains(notice));
        QCOMPARE(s.records, QStringLiteral("records: 5"));
        QCOMPARE(s.yield, QStringLiteral("PASS 4  FAIL 1  yield 80.0 %"));
        // With another waiting, one that lasts steps aside for it.
        info.notices << Notice {8, NoticeLevel::Information, QStringLiteral("next"), QStringLiteral("next"), false};
        // For the two lasting rows of the table this answer turns from false to true; for the
        // others it stays true.
        QVERIFY(statusSections(info).noticeAcknowledgeable);
    }

    // Of several, the line shows the one the station names and how many
    // wait; the tooltip has every one whole, in their order.
    void oneNoticeOfSeveralWithHowManyWait()
    {
        StatusInfo info;
        info.portName = QStringLiteral("Com 1");
        // The ids 4, 2 and 9 are in no order, and the details must keep the order of the list
        // rather than sort by id or level.
        info.notices << Notice {4, NoticeLevel::Fault, QStringLiteral("first"), QStringLiteral("first, whole"), true}
                     << Notice {2, NoticeLevel::Warning, QStringLiteral("second"), QStringLiteral("second, whole"),
                                false}
                     << Notice {9, NoticeLevel::Information, QStringLiteral("third"), QStringLiteral("third, whole"),
                                false};
        // Position 1 is counted from 0 and told counted from 1, hence "2 of 3" in the text.
        info.shownNotice = 1;
        const StatusSections s = statusSections(info);
        QCOMPARE(s.notice, QStringLiteral("2 of 3: second"));
        QCOMPARE(s.noticeId, std::uint64_t(2));
        QVERIFY(s.noticeIsAlarm);
        QVERIFY(s.details.startsWith(QStringLiteral("first, whole\nsecond, whole\nthird, whole\nCom 1 ")));
        QVERIFY(statusIsAlarm(info));
        // A notice left alone carries no count in front. The position has to be set back along
        // with the list, since 1 would now point past its only entry.
        info.notices.remove(0, 2);
        info.shownNotice = 0;
        QCOMPARE(statusSections(info).notice, QStringLiteral("third"));
        QVERIFY(!statusSections(info).noticeIsAlarm);
        QVERIFY(!statusIsAlarm(info));
    }

    // What the frame reader threw away, in bytes, and only once it did.
    void discardedBytesInPlainWords()
    {
        StatusInfo info;
        info.accepted = 12;
        QCOMPARE(statusSections(info).discarded, QString());
        // Up to here the section is empty although 12 frames were accepted. Now it must tell the
        // 17 bytes and not the 2 frames rejected, while the frames section still gives the 12
        // accepted alone.
        info.rejected = 2;
        info.discardedBytes = 17;
        QCOMPARE(statusSections(info).discarded, QStringLiteral("bytes of broken frames discarded: 17"));
        QCOMPARE(statusSections(info).frames, QStringLiteral("frames received: 12"));
    }
};

// Each row sets the port's state and the notices, then gives two lists of words: those in says
// must stand exactly once in the details, those in never may stand neither in the details nor in
// the line.
void TestStatusLine::portPart_data()
{
    QTest::addColumn<PortState>("state");
    QTest::addColumn<OpenFailure>("failure");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("notices"); // each told whole in the details
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QStringList>("never");

    const QString dev = QStringLiteral("/dev/serial/by-id/usb-Prolific-if00-port0");
    QTest::newRow("open, with the port's description")
        << PortState::Open << OpenFailure::None << QStringLiteral("USB-Serial Controller") << QStringList {}
        << QStringList {"Com 1 (" + dev + ", USB-Serial Controller) open"} << QStringList {"not open"};
    // An empty description must leave no trace: ", )" is what a separator with nothing after it
    // would look like.
    QTest::newRow("open, the system gives no description")
        << PortState::Open << OpenFailure::None << QString() << QStringList {}
        << QStringList {"Com 1 (" + dev + ") open"} << QStringList {", )"};
    // The bracket in ") open" is needed, because a plain "open" is also part of "not open", which
    // this row expects.
    QTest::newRow("no such device, waiting for it")
        << PortState::Awaiting << OpenFailure::NoDevice << QString() << QStringList {}
        << QStringList {"not open", "no such device", "waiting for the device"} << QStringList {") open", "lost"};
    QTest::newRow("permission denied, with the remedy")
        << PortState::Closed << OpenFailure::PermissionDenied << QString() << QStringList {}
        << QStringList {"not open", "permission denied", "join the group dialout", "log in again"}
        << QStringList {"waiting"};
    QTest::newRow("busy") << PortState::Closed << OpenFailure::Busy << QString() << QStringList {}
                          << QStringList {"not open", "busy", "another program"} << QStringList {"waiting"};
    // The failure is NoDevice, as in the row that waits for a device; the state Lost alone changes
    // the words from "not open" to "lost".
    QTest::newRow("lost after an unplug")
        << PortState::Lost << OpenFailure::NoDevice << QString() << QStringList {}
        << QStringList {"lost, waiting for the device to come back"} << QStringList {"not open"};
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
    // Ids run 1, 2 and so on as the list grows. The words under test go into the whole text and
    // the short text is a filler, so a match in the details can only come from the whole text.
    for (const QString& notice : notices)
        info.notices << Notice {std::uint64_t(info.notices.size() + 1), NoticeLevel::Warning, QStringLiteral("short"),
                                notice, false};
    info.shownNotice = info.notices.isEmpty() ? -1 : 0;
    // The device's path in the details only: the line has no room for it.
    const QString text = statusDetails(info);
    // Exactly once: a reason or notice told twice fails just as one left out does.
    for (const QString& words : says)
        QVERIFY2(text.count(words) == 1, qPrintable(text));
    for (const QString& words : never)
        QVERIFY2(!text.contains(words) && !statusText(info).contains(words), qPrintable(text));
    QVERIFY2(statusText(info).contains(QStringLiteral("Com 1 ")), qPrintable(statusText(info)));
    QVERIFY2(!statusText(info).contains(info.device), qPrintable(statusText(info)));
}

QTEST_MAIN(TestStatusLine)
#include "test_status_line.moc"
