// The station's notices without a window: each under an identity of its own,
// the most severe first and then the oldest; acknowledging one dismisses it
// alone, and one that tells of something still true steps aside until it ends.

#include <cstdint>

#include <QDir>
#include <QFile>
#include <QtTest>

#include "db/sqlite_db.h"
#include "record/record_layout.h"
#include "running_station.h"
#include "sequence_frames.h"
#include "settings_text.h"
#include "station/station.h"
#include "station/station_notices.h"
#include "store/record_store.h"
#include "store/rescue_store.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// What an earlier run put aside beside record.db; its path.
QString leaveRescueStore(const QString& dir, const QString& store, int rows)
{
    RescueStore aside = RescueStore::create(dir, QString(), store, {});
    aside.append(std::size_t(rows), [](std::size_t r, std::vector<QVariant>& values) {
        values = {QVariant(), QStringLiteral("20261222101500"), 100 + int(r), 0.5, 2, QStringLiteral("PASS"), 4};
    });
    return aside.path();
}

const Notice* shown(const StationStatus& status)
{
    return status.shownNotice >= 0 ? &status.notices.at(status.shownNotice) : nullptr;
}

QString shownText(const StationStatus& status) { return shown(status) ? shown(status)->text : QString(); }

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Spoils the page that holds the rows of a rescue store the program has open
// (its header still names it one), as a disk that fails under it would, and
// moves the file's change counter on so that SQLite reads the page anew.
bool damageRows(const QString& path)
{
    int rootPage = 0;
    {
        sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        sqlite::Stmt root(db, QStringLiteral("SELECT rootpage FROM sqlite_schema WHERE name = ?1"));
        root.bind(1, QVariant(QString::fromLatin1(record::kTable)));
        if (root.step())
            rootPage = int(root.columnInt64(0));
    }
    QFile file(path);
    if (rootPage < 2 || !file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray header = file.read(100);
    if (header.size() != 100)
        return false;
    const auto byteAt = [&header](int i) { return std::uint32_t(std::uint8_t(header.at(i))); };
    const std::uint32_t sizeField = byteAt(16) << 8 | byteAt(17);
    const qint64 pageSize = sizeField == 1 ? 65536 : sizeField;
    const std::uint32_t changes = (byteAt(24) << 24 | byteAt(25) << 16 | byteAt(26) << 8 | byteAt(27)) + 1;
    const char counter[4] {char(changes >> 24), char(changes >> 16), char(changes >> 8), char(changes)};
    return file.seek(pageSize * (rootPage - 1)) && file.write(QByteArray(int(pageSize), '\xff')) == pageSize
        && file.seek(24) && file.write(counter, 4) == 4 && file.flush();
}

} // namespace

class TestStationNotices : public QObject {
    Q_OBJECT

private slots:
    void mostSevereFirstThenOldestAndOneAtATime();
    void rowsStillAtRiskStepAsideUntilStored();
    void rowsAddedAgainAfterTheNoticeWasReadAreToldAgain();
    void rescueStoreUnreadableAfterALockLeavesNoRowWaiting_data();
    void rescueStoreUnreadableAfterALockLeavesNoRowWaiting();
};

// A bad line of tarnwick.ini (told first, at the start), rows an earlier run
// put aside, then record.db moved away: the store's fault comes first though
// it is the newest, then the file's line, then the rows added.
void TestStationNotices::mostSevereFirstThenOldestAndOneAtATime()
{
    RunningStation run;
    QVERIFY(writeSettings(run.dir, "[ports]\n; numbered by the program\n\n\n\n[no header\n"));
    leaveRescueStore(run.dir, run.store(), 7);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(run.store()), std::int64_t(7), 30000);
    QVERIFY(QFile::rename(run.store(), QDir(run.dir).filePath(QStringLiteral("moved.db"))));
    QVERIFY(run.instrument.write(sequenceFrames(0, 2)));
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(run.store()), std::int64_t(2), 30000);

    const QStringList expected {storeReplacedNotice(), QStringLiteral("tarnwick.ini: line 6 is not used"),
                                rescuedAtStartNotice(7)};
    QTRY_VERIFY2_WITH_TIMEOUT(noticeTexts(run.station->status()) == expected,
                              qPrintable(noticeTexts(run.station->status()).join(QStringLiteral(" / "))), 30000);
    StationStatus status = run.station->status();
    QCOMPARE(status.shownNotice, 0);
    QCOMPARE(status.notices.at(0).level, NoticeLevel::Fault);
    QCOMPARE(status.notices.at(1).level, NoticeLevel::Warning);
    QCOMPARE(status.notices.at(2).level, NoticeLevel::Information);
    // The tooltip's words: the path and what is wrong.
    QVERIFY2(status.notices.at(0).details.contains(QDir::toNativeSeparators(run.store())),
             qPrintable(status.notices.at(0).details));
    QVERIFY2(status.notices.at(1).details.contains(QStringLiteral("line 6 is no [section] header")),
             qPrintable(status.notices.at(1).details));
    QVERIFY(status.notices.at(1).details.contains(QDir::toNativeSeparators(run.dir)));
    for (const Notice& n : status.notices)
        QVERIFY(!n.lasting);

    // One read, one gone: the next in the order is shown; an identity
    // already dismissed, or never given, changes nothing.
    const std::uint64_t first = shown(status)->id;
    run.station->acknowledgeNotice(first);
    status = run.station->status();
    QCOMPARE(noticeTexts(status), expected.mid(1));
    QCOMPARE(shownText(status), expected.at(1));
    run.station->acknowledgeNotice(first);
    run.station->acknowledgeNotice(0);
    QCOMPARE(noticeTexts(run.station->status()), expected.mid(1));
    // Dismissed by identity: the last one, though not shown, goes alone.
    run.station->acknowledgeNotice(status.notices.at(1).id);
    QCOMPARE(noticeTexts(run.station->status()), expected.mid(1, 1));
    run.station->acknowledgeNotice(run.station->status().notices.at(0).id);
    QVERIFY(run.station->status().notices.isEmpty());
    QCOMPARE(run.station->status().shownNotice, -1);
}

// Rows waiting on a locked store come before everything and stay while they
// wait: read, they step aside for the next notice, and go once stored.
void TestStationNotices::rowsStillAtRiskStepAsideUntilStored()
{
    RunningStation run;
    leaveRescueStore(run.dir, run.store(), 3);
    run.start();
    run.station->store().setRetryInterval(100);
    QTRY_COMPARE_WITH_TIMEOUT(noticeTexts(run.station->status()), QStringList {rescuedAtStartNotice(3)}, 30000);
    WriteLock lock(run.store());
    QVERIFY(run.instrument.write(sequenceFrames(0, 5)));
    QTRY_VERIFY_WITH_TIMEOUT(!run.station->status().writeError.isEmpty(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(run.station->store().waitingCount(), std::int64_t(5), 30000);

    StationStatus status = run.station->status();
    QCOMPARE(status.notices.size(), 2);
    QCOMPARE(status.shownNotice, 0);
    const Notice atRisk = status.notices.at(0);
    QCOMPARE(atRisk.level, NoticeLevel::RowsAtRisk);
    QVERIFY(atRisk.lasting);
    QCOMPARE(atRisk.text, rowsAtRiskNotice(5, -1, status.writeSummary));
    QVERIFY2(atRisk.details.contains(status.writeError), qPrintable(atRisk.details));

    run.station->acknowledgeNotice(atRisk.id);
    status = run.station->status();
    QCOMPARE(status.notices.size(), 2);
    QCOMPARE(shownText(status), rescuedAtStartNotice(3));
    // More rows waiting: the same notice, counted anew, still aside.
    QVERIFY(run.instrument.write(sequenceFrames(5, 2)));
    QTRY_COMPARE_WITH_TIMEOUT(run.station->store().waitingCount(), std::int64_t(7), 30000);
    status = run.station->status();
    QCOMPARE(status.notices.at(0).id, atRisk.id);
    QCOMPARE(status.notices.at(0).text, rowsAtRiskNotice(7, -1, status.writeSummary));
    QCOMPARE(shownText(status), rescuedAtStartNotice(3));
    // The other read, the rows at risk are shown again: nothing else waits.
    run.station->acknowledgeNotice(status.notices.at(1).id);
    status = run.station->status();
    QCOMPARE(status.notices.size(), 1);
    QCOMPARE(shown(status)->id, atRisk.id);
    run.station->acknowledgeNotice(atRisk.id);
    QCOMPARE(run.station->status().notices.size(), 1);

    lock.release();
    QTRY_VERIFY_WITH_TIMEOUT(run.station->status().notices.isEmpty(), 30000);
    QCOMPARE(rowsIn(run.store()), std::int64_t(10));
}

// Rows of an earlier run added after the operator read the notice of the
// first ones are told in a notice of their own, counted alone.
void TestStationNotices::rowsAddedAgainAfterTheNoticeWasReadAreToldAgain()
{
    RunningStation run;
    leaveRescueStore(run.dir, run.store(), 4);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(noticeTexts(run.station->status()), QStringList {rescuedAtStartNotice(4)}, 30000);
    run.station->acknowledgeNotice(run.station->status().notices.at(0).id);
    QVERIFY(run.station->status().notices.isEmpty());

    run.station->store().addRescueStore(RescueStore::open(leaveRescueStore(run.dir, run.store(), 6)));
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(run.store()), std::int64_t(10), 30000);
    QTRY_COMPARE(noticeTexts(run.station->status()), QStringList {rescuedAtStartNotice(6)});
    // While it waits, rows added later join it.
    run.station->store().addRescueStore(RescueStore::open(leaveRescueStore(run.dir, run.store(), 2)));
    QTRY_COMPARE_WITH_TIMEOUT(noticeTexts(run.station->status()), QStringList {rescuedAtStartNotice(8)}, 30000);
}

void TestStationNotices::rescueStoreUnreadableAfterALockLeavesNoRowWaiting_data()
{
    QTest::addColumn<bool>("framesWhileLocked");
    QTest::newRow("rows waiting when the lock goes") << true;
    QTest::newRow("rows arriving after the refusal") << false;
}

// record.db is locked by another program when the rows of an earlier run are
// to be added, and their file is then found damaged: once the lock goes it is
// refused and left as it is, as one refused at the start, and the frames of
// the line, those that waited on the lock and those that come after, are
// stored while the program runs.
void TestStationNotices::rescueStoreUnreadableAfterALockLeavesNoRowWaiting()
{
    QFETCH(bool, framesWhileLocked);
    RunningStation run;
    run.start();
    run.station.reset();
    const QString aside = leaveRescueStore(run.dir, run.store(), 3);
    WriteLock lock(run.store());
    run.start();
    run.station->store().setRetryInterval(100);
    QTRY_VERIFY_WITH_TIMEOUT(!run.station->status().writeError.isEmpty(), 30000);
    QVERIFY(damageRows(aside));
    const QByteArray damaged = fileBytes(aside);
    if (framesWhileLocked) {
        QVERIFY(run.instrument.write(sequenceFrames(0, 5)));
        QTRY_COMPARE_WITH_TIMEOUT(run.station->store().waitingCount(), std::int64_t(3 + 5), 30000);
    }

    lock.release();
    QTRY_VERIFY2_WITH_TIMEOUT(noticeTexts(run.station->status()).contains(rescueRefusedNotice()),
                              qPrintable(noticeTexts(run.station->status()).join(QStringLiteral(" / "))), 30000);
    const StationStatus told = run.station->status();
    const Notice refused = told.notices.at(noticeTexts(told).indexOf(rescueRefusedNotice()));
    QCOMPARE(refused.level, NoticeLevel::Fault);
    QVERIFY2(refused.details.contains(QDir::toNativeSeparators(aside)), qPrintable(refused.details));
    if (!framesWhileLocked)
        QVERIFY(run.instrument.write(sequenceFrames(0, 5)));
    QTRY_COMPARE_WITH_TIMEOUT(sequenceInStore(run.store()), firstSequence(5), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(run.station->status().writeError.isEmpty(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(noticeTexts(run.station->status()), QStringList {rescueRefusedNotice()}, 30000);
    QCOMPARE(run.station->status().waiting, std::int64_t(0));
    QCOMPARE(fileBytes(aside), damaged);
}

QTEST_GUILESS_MAIN(TestStationNotices)

#include "test_station_notices.moc"
