/*
 * Checks the pass, fail and row totals that ResultTally keeps for a RecordStore against tables
 * filled in a known pattern. makeTable writes the file before the store opens it, so the tally's
 * first count meets rows that are already there. Rows then come in through append while a count
 * runs or after it, or go through deleteAll, and the totals are compared with sums worked out by
 * hand. Results arrive while the event loop turns, so the tests poll for them, mostly through
 * settled.
 */
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "record_table.h"
#include "store/record_store.h"
#include "store/result_tally.h"

using namespace tarnwick;

namespace {

// Zero-based position in the table: the key is 0, the time 1, three values follow at 2 to 4, and
// the verdict comes next.
constexpr int kResultField = 5;

// A table of the program's layout, or of names of its own: only the field
// positions count. Every failEvery-th row failed; every otherEvery-th holds
// neither verdict.
void makeTable(const QString& path, const QString& createSql, std::int64_t rows, int failEvery, int otherEvery = 0)
{
    // Commas plus one give the number of fields, so the statement must hold no comma except
    // between fields. Eight fields give 1 here, and the insert below then ends in "3, NULL".
    const int extraFields = createSql.count(u',') + 1 - 7;
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
    db.exec(createSql.toUtf8().constData());
    // With rows at 0 the first SELECT yields nothing, so the table stays empty. The NULL case is
    // tested before FAIL, so a row that matches both holds NULL; 0 for either interval switches
    // that case off.
    sqlite::Stmt fill(
        db,
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                       "INSERT INTO data SELECT NULL, '20261222080000', i, 0.5, 2, "
                       "CASE WHEN ?3 > 0 AND i % ?3 = 0 THEN NULL WHEN ?2 > 0 AND i % ?2 = 0 THEN 'FAIL' "
                       "ELSE 'PASS' END, 3%1 FROM n")
            .arg(QStringLiteral(", NULL").repeated(extraFields)));
    fill.bind(1, rows);
    fill.bind(2, std::int64_t(failEvery));
    fill.bind(3, std::int64_t(otherEvery));
    // The INSERT returns no rows, so one step runs it to its end.
    fill.step();
}

const QString kProgramTable = tarnwick::test::recordTableStatement();

Readings verdict(bool pass)
{
    // Slot 3 is stored two fields further on, after the key and the time, which makes it field 5.
    // Zero is stored as PASS, anything else here as FAIL.
    Readings r {};
    r[3] = pass ? 0 : 1;
    return r;
}

// The counts once the count running now is in.
std::optional<ResultCounts> settled(ResultTally& tally)
{
    // After 20 seconds the result is still empty, so callers check it before reading the totals.
    QDeadlineTimer deadline(20000);
    while (!tally.counts() && !deadline.hasExpired())
        QTest::qWait(5);
    return tally.counts();
}

} // namespace

class TestResultTally : public QObject {
    Q_OBJECT

private slots:
    void countsTheVerdictFieldByPosition_data()
    {
        QTest::addColumn<QString>("create");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("failEvery");
        QTest::addColumn<int>("otherEvery");
        QTest::addColumn<qint64>("pass");
        QTest::addColumn<qint64>("fail");
        QTest::newRow("empty") << kProgramTable << 0 << 0 << 0 << qint64(0) << qint64(0);
        QTest::newRow("all pass") << kProgramTable << 10 << 0 << 0 << qint64(10) << qint64(0);
        QTest::newRow("every third fails") << kProgramTable << 30 << 3 << 0 << qint64(20) << qint64(10);
        // Rows 5, 10, 15 and 20 hold NULL. Of the ten even rows 10 and 20 are among those, which
        // leaves 8 FAIL and 8 PASS.
        QTest::newRow("NULL verdicts are neither") << kProgramTable << 20 << 2 << 5 << qint64(8) << qint64(8);
        // A keyword, a space and doubled quotes in the names: a query built from them works only
        // if it quotes them properly.
        QTest::newRow("names of its own, more fields") << QStringLiteral(
            "CREATE TABLE data (k INTEGER PRIMARY KEY, \"when\" TEXT, a, b, c, \"verdict \"\"x\"\"\" TEXT, d, extra)")
                                                       << 12 << 4 << 0 << qint64(9) << qint64(3);
    }

    void countsTheVerdictFieldByPosition()
    {
        QFETCH(QString, create);
        QFETCH(int, rows);
        QFETCH(int, failEvery);
        QFETCH(int, otherEvery);
        QFETCH(qint64, pass);
        QFETCH(qint64, fail);
        QTemporaryDir dir;
        const QString path = storePath(dir.path());
        makeTable(path, create, rows, failEvery, otherEvery);
        RecordStore store;
        store.open(dir.path());
        ResultTally tally(store, kResultField);
        const std::optional<ResultCounts> counts = settled(tally);
        QVERIFY(counts);
        QCOMPARE(counts->pass, pass);
        QCOMPARE(counts->fail, fail);
        // Rows with a NULL verdict count here too: 20 rows where pass and fail add up to 16.
        QCOMPARE(counts->rows, qint64(rows));
    }

    void keepsUpWithWrittenRowsAndCountsAgainAfterADelete()
    {
        QTemporaryDir dir;
        makeTable(storePath(dir.path()), kProgramTable, 6, 3);
        RecordStore store;
        store.open(dir.path());
        ResultTally tally(store, kResultField);
        QVERIFY(settled(tally));
        QCOMPARE(tally.counts()->fail, 2);
        store.append(verdict(false));
        store.append(verdict(true));
        store.append(verdict(true));
        // value_or stands in zeros while there are no counts, so the polling goes on instead of
        // reading an empty optional.
        QTRY_COMPARE(tally.counts().value_or(ResultCounts {}).rows, 9);
        QCOMPARE(tally.counts()->pass, 6);
        QCOMPARE(tally.counts()->fail, 3);
        store.deleteAll();
        // settled returns at once when counts are present, so totals left over from before the
        // delete would fail here.
        QCOMPARE(settled(tally), (ResultCounts {0, 0, 0}));
        store.append(verdict(false));
        QTRY_COMPARE(tally.counts().value_or(ResultCounts {}).fail, 1);
        QCOMPARE(tally.counts()->pass, 0);
    }

    // Rows keep being written while the table is counted: each is counted
    // once, whether the count's snapshot holds it or not.
    void rowsWrittenDuringACountAreCountedOnce()
    {
        QTemporaryDir dir;
        // Enough rows that the count is still running while the loops below write.
        const std::int64_t seeded = 300000;
        makeTable(storePath(dir.path()), kProgramTable, seeded, 10);
        RecordStore store;
        store.open(dir.path());
        ResultTally tally(store, kResultField);
        int written = 0;
        int failed = 0;
        // Rows committed the moment the count begins, most likely before its
        // snapshot is taken, then more while it runs, most likely after.
        QTRY_VERIFY(tally.isCounting());
        for (; written < 50; ++written) {
            store.append(verdict(false));
            ++failed;
        }
        // Commits now, without waiting for a turn of the event loop.
        QVERIFY2(store.commitPending(), qPrintable(store.lastWriteError()));
        // The limit is looked at between batches of 20, so written can end at 20010.
        while (!tally.counts() && written < 20000) {
            for (int i = 0; i < 20; ++i, ++written) {
                const bool pass = written % 3 != 0;
                failed += pass ? 0 : 1;
                store.append(verdict(pass));
            }
            QTest::qWait(1);
        }
        // If the count was over before the loop began, written is still 50 and the totals would
        // show nothing about rows added during it.
        QVERIFY2(written > 50, "the count ended before rows were written during it");
        const std::optional<ResultCounts> counts = settled(tally);
        QVERIFY(counts);
        QTRY_COMPARE(store.pendingCount(), std::size_t(0));
        // With written at 70, failed is 57: the first 50 and the seven multiples of 3 from 51 to
        // 69. That gives 300070 rows, 30057 fail and 270013 pass.
        QCOMPARE(tally.counts()->rows, seeded + written);
        QCOMPARE(tally.counts()->fail, seeded / 10 + failed);
        QCOMPARE(tally.counts()->pass, seeded - seeded / 10 + written - failed);
    }

    // The count's own connection starts with the window's first commit to a
    // store just made: the commit goes in at once, not on a retry. Each round
    // commits at another moment of the count's start.
    void aCountStartingWithANewStoreLetsItsFirstCommitIn()
    {
        for (int round = 0; round < 200; ++round) {
            QTemporaryDir dir;
            RecordStore store;
            store.open(dir.path());
            ResultTally tally(store, kResultField);
            // Counting an empty table may be over before it is seen.
            QTRY_VERIFY(tally.isCounting() || tally.counts());
            // Waits 0 to 975 microseconds in steps of 25, each five times over the 200 rounds.
            // Spinning keeps the event loop still, so nothing else runs on this thread before the
            // commit.
            QDeadlineTimer spin(std::chrono::microseconds(25 * (round % 40)));
            while (!spin.hasExpired()) {
            }
            store.append(verdict(true));
            QVERIFY2(store.commitPending(),
                     qPrintable(QStringLiteral("round %1: %2").arg(round).arg(store.lastWriteError())));
            QCOMPARE(settled(tally).value_or(ResultCounts {}).rows, 1);
        }
    }

    void aStoreThatIsNotOpenHasNoCounts()
    {
        RecordStore store;
        ResultTally tally(store, kResultField);
        // Gives a count time to start and report, if one were going to.
        QTest::qWait(50);
        QVERIFY(!tally.counts());
        QVERIFY_THROWS_EXCEPTION(
            sqlite::Error,
            countResults(QStringLiteral("/nonexistent/record.db"), QStringLiteral("data"), QStringLiteral("result")));
    }
};

QTEST_MAIN(TestResultTally)
#include "test_result_tally.moc"
