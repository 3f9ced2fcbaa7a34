#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "record_table.h"
#include "store/record_store.h"

using namespace tarnwick;

namespace {

// A store file with the program's table layout (or a test's own), and a
// connection of the test's that plays another program; the store under test
// opens the file as the program does.
struct StoreFixture {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("record.db"));
    sqlite::Db db;

    // create: a table of the test's own instead of the program's.
    explicit StoreFixture(const char* create = nullptr)
    {
        db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA busy_timeout=0");
        if (create)
            db.exec(create);
        else
            test::makeRecordTable(db);
    }

    std::int64_t countFromOutside() const { return test::storedRows(path); }

    QList<QVariant> columnFromOutside(const QString& column) const
    {
        sqlite::Db other = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        sqlite::Stmt read(other, QStringLiteral("SELECT %1 FROM data ORDER BY rowid").arg(column));
        QList<QVariant> values;
        while (read.step())
            values << read.column(0);
        return values;
    }
};

void addRow(RecordStore& rs, int reading0)
{
    rs.append(TestRecordFields {QStringLiteral("20261222101500"), reading0, {}, {}, {}, {}});
}

} // namespace

class TestRecordStore : public QObject {
    Q_OBJECT

private slots:
    void rowsOfOneTurnAreCommittedTogetherBeforeTheNextTurn()
    {
        StoreFixture store;
        RecordStore rs;
        rs.open(store.dir.path());
        QSignalSpy appended(&rs, &RecordStore::rowsAppended);
        for (int i = 0; i < 5; ++i)
            addRow(rs, i);
        QCOMPARE(rs.pendingCount(), std::size_t(5));
        QCOMPARE(store.countFromOutside(), std::int64_t(0));

        QCoreApplication::processEvents();
        QCOMPARE(appended.count(), 1);
        QCOMPARE(appended.at(0).at(0).value<std::int64_t>(), std::int64_t(0));
        QCOMPARE(appended.at(0).at(1).value<std::int64_t>(), std::int64_t(5));
        QCOMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(rs.rowCount(), std::int64_t(5));
        QCOMPARE(store.countFromOutside(), std::int64_t(5));
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")), (QList<QVariant> {0, 1, 2, 3, 4}));
    }

    // The frames of one read go in at once and in one commit, with nothing
    // left for a later turn; a row appended alone waits for the end of the turn.
    void rowsOfOneReadAreCommittedTogetherAtOnce()
    {
        StoreFixture store;
        RecordStore rs;
        rs.open(store.dir.path());
        QSignalSpy appended(&rs, &RecordStore::rowsAppended);
        const std::vector<Readings> read {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}};
        rs.appendRead(read);
        QCOMPARE(store.countFromOutside(), std::int64_t(3));
        QCOMPARE(appended.count(), 1);
        QCOMPARE(rs.pendingCount(), std::size_t(0));

        addRow(rs, 3); // not a read: at the end of the turn, as before
        QCOMPARE(store.countFromOutside(), std::int64_t(3));
        QTRY_COMPARE(store.countFromOutside(), std::int64_t(4));
        QCOMPARE(appended.count(), 2);
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")), (QList<QVariant> {0, 1, 2, 3}));
    }

    // At the line's full rate reads come faster than one commit each can
    // be worth; a read soon after a commit waits for the next one, which
    // takes every row come meanwhile. None is lost or reordered, a read
    // after a quiet spell is still on disk before its handler returns, and
    // rows still waiting for their commit are written when the store goes.
    void readsSoonAfterACommitShareTheNextAndNoneIsLeftBehind()
    {
        StoreFixture store;
        std::vector<QVariant> expected;
        auto read = [&expected](int first, int count) {
            std::vector<Readings> frames;
            for (int i = first; i < first + count; ++i) {
                frames.push_back(Readings {std::uint16_t(i), 0, 0, 0, 0});
                expected.push_back(i);
            }
            return frames;
        };
        {
            RecordStore rs;
            rs.open(store.dir.path());
            QSignalSpy appended(&rs, &RecordStore::rowsAppended);
            for (int r = 0; r < 20; ++r)
                rs.appendRead(read(r * 2, 2));
            QTRY_COMPARE(store.countFromOutside(), std::int64_t(40));
            QCOMPARE(rs.pendingCount(), std::size_t(0));
            std::int64_t told = 0;
            for (const auto& signal : appended)
                told += signal.at(1).value<std::int64_t>();
            QCOMPARE(told, std::int64_t(40));

            // Nothing committed for longer than the gathering waits: the
            // next read goes to disk at once.
            QTest::qWait(RecordStore::kGatherMs + 10);
            rs.appendRead(read(40, 3));
            QCOMPARE(store.countFromOutside(), std::int64_t(43));

            // So many rows are worth a commit at once however lately the
            // last was made: a burst is not held in memory.
            rs.appendRead(read(43, int(RecordStore::kGatherRows)));
            const auto afterBurst = std::int64_t(43 + RecordStore::kGatherRows);
            QCOMPARE(store.countFromOutside(), afterBurst);

            // Read just after that commit: they may still wait for theirs
            // when the store goes.
            rs.appendRead(read(int(afterBurst), 2));
            rs.appendRead(read(int(afterBurst) + 2, 1));
        }
        QCOMPARE(store.countFromOutside(), std::int64_t(46 + RecordStore::kGatherRows));
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")),
                 QList<QVariant>(expected.begin(), expected.end()));
    }

    void lockedStoreKeepsRowsAndWritesThemInOrderWhenFree()
    {
        StoreFixture store;
        RecordStore rs;
        rs.setRetryInterval(20);
        rs.open(store.dir.path());
        QSignalSpy failed(&rs, &RecordStore::writeFailed);
        QSignalSpy recovered(&rs, &RecordStore::writeRecovered);

        sqlite::Db other = sqlite::Db::open(store.path, sqlite::Db::Mode::ReadWrite);
        other.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < 3; ++i)
            addRow(rs, i);
        QTRY_VERIFY(failed.count() >= 1);
        QVERIFY(failed.at(0).at(0).toString().contains(QStringLiteral("locked")));
        addRow(rs, 3);
        QCoreApplication::processEvents();
        QCOMPARE(rs.pendingCount(), std::size_t(4));
        QCOMPARE(rs.rowCount(), std::int64_t(0));

        other.exec("COMMIT");
        QTRY_COMPARE(recovered.count(), 1);
        QCOMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")), (QList<QVariant> {0, 1, 2, 3}));
    }

    // More rows wait than one commit takes (a lock held while frames
    // arrived); once the lock goes they are all written, with no new row to
    // set the commits going.
    void rowsPiledUpPastOneCommitAreAllWrittenWithNoFurtherRow()
    {
        StoreFixture store;
        RecordStore rs;
        rs.setRetryInterval(10);
        rs.open(store.dir.path());
        QSignalSpy failed(&rs, &RecordStore::writeFailed);
        sqlite::Db other = sqlite::Db::open(store.path, sqlite::Db::Mode::ReadWrite);
        other.exec("BEGIN IMMEDIATE");
        constexpr int kRows = 12345;
        for (int i = 0; i < kRows; ++i)
            addRow(rs, i);
        QTRY_VERIFY(failed.count() >= 1);
        other.exec("ROLLBACK");
        QTRY_COMPARE(store.countFromOutside(), std::int64_t(kRows));
        QCOMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(rs.rowCount(), std::int64_t(kRows));
        const QList<QVariant> column = store.columnFromOutside(QStringLiteral("reading0"));
        for (int i = 0; i < kRows; ++i)
            QCOMPARE(column.at(i).toInt(), i);
    }

    void fieldTheTableRefusesIsLeftOutOfTheRowAndReportedOnce_data()
    {
        QTest::addColumn<QString>("create");
        QTest::addColumn<QStringList>("refusedFields");
        QTest::addColumn<QStringList>("reasons"); // a part of each refused field's reason
        QTest::addColumn<QList<QVariant>>("reading0");
        QTest::addColumn<QList<QVariant>>("times");
        QTest::addColumn<int>("refusedRows");
        const QString time = QStringLiteral("20261222101500");
        const QList<QVariant> fourTimes {time, time, time, time};
        const QList<QVariant> noTimes {QVariant(), QVariant(), QVariant(), QVariant()};
        QTest::newRow("CHECK on one value") << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, "
                                                              "reading0 INTEGER CHECK (reading0 < 100), reading1 REAL, "
                                                              "reading2 INTEGER, result TEXT, reading4 INTEGER)")
                                            << QStringList {QStringLiteral("reading0")}
                                            << QStringList {QStringLiteral("CHECK constraint failed: reading0 < 100")}
                                            << QList<QVariant> {1, QVariant(), 2, QVariant()} << fourTimes << 0;
        QTest::newRow("type rule of a strict table")
            << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time BLOB, reading0 INTEGER, reading1 REAL, "
                              "reading2 INTEGER, result TEXT, reading4 INTEGER) STRICT")
            << QStringList {QStringLiteral("time")} << QStringList {QStringLiteral("BLOB column data.time")}
            << QList<QVariant> {1, 500, 2, 700} << noTimes << 0;
        QTest::newRow("two rules in one row")
            << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT CHECK (length(time) < 5), "
                              "reading0 INTEGER CHECK (reading0 < 100), reading1 REAL, reading2 INTEGER, result TEXT, "
                              "reading4 INTEGER)")
            << QStringList {QStringLiteral("time"), QStringLiteral("reading0")}
            << QStringList {QStringLiteral("length(time) < 5"), QStringLiteral("reading0 < 100")}
            << QList<QVariant> {1, QVariant(), 2, QVariant()} << noTimes << 0;
        // Leaving the field before the refused one out breaks a rule of its
        // own: that field is not to blame, and keeps its value.
        QTest::newRow("CHECK after a NOT NULL field without default")
            << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT NOT NULL, "
                              "reading0 INTEGER CHECK (reading0 < 100), reading1 REAL, reading2 INTEGER, result TEXT, "
                              "reading4 INTEGER)")
            << QStringList {QStringLiteral("reading0")} << QStringList {QStringLiteral("reading0 < 100")}
            << QList<QVariant> {1, QVariant(), 2, QVariant()} << fourTimes << 0;
        QTest::newRow("CHECK after a field whose default its own CHECK refuses")
            << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT NOT NULL DEFAULT 'none' "
                              "CHECK (time <> 'none'), reading0 INTEGER CHECK (reading0 < 100), reading1 REAL, "
                              "reading2 INTEGER, result TEXT, reading4 INTEGER)")
            << QStringList {QStringLiteral("reading0")} << QStringList {QStringLiteral("reading0 < 100")}
            << QList<QVariant> {1, QVariant(), 2, QVariant()} << fourTimes << 0;
        // Left out of the row, the field takes its default rather than NULL.
        QTest::newRow("CHECK and NOT NULL with a default on one field")
            << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, "
                              "reading0 INTEGER NOT NULL DEFAULT -1 CHECK (reading0 < 100), reading1 REAL, "
                              "reading2 INTEGER, result TEXT, reading4 INTEGER)")
            << QStringList {QStringLiteral("reading0")} << QStringList {QStringLiteral("reading0 < 100")}
            << QList<QVariant> {1, -1, 2, -1} << fourTimes << 0;
        // No field can be left out of the rows the CHECK refuses: they are
        // refused whole, and no field is blamed for it.
        QTest::newRow("CHECK and NOT NULL without default on one field")
            << QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, "
                              "reading0 INTEGER NOT NULL CHECK (reading0 < 100), reading1 REAL, "
                              "reading2 INTEGER, result TEXT, reading4 INTEGER)")
            << QStringList {} << QStringList {} << QList<QVariant> {1, 2} << QList<QVariant> {time, time} << 2;
    }

    // An operator's own table may have rules of its own: the row still goes
    // in, without the refused field, and the operator hears of it once.
    void fieldTheTableRefusesIsLeftOutOfTheRowAndReportedOnce()
    {
        QFETCH(QString, create);
        QFETCH(QStringList, reasons);
        QFETCH(QList<QVariant>, reading0);
        QFETCH(int, refusedRows);
        StoreFixture store(create.toUtf8().constData());
        RecordStore rs;
        rs.open(store.dir.path());
        QSignalSpy failed(&rs, &RecordStore::writeFailed);
        QSignalSpy refused(&rs, &RecordStore::fieldRefused);
        QSignalSpy refusedWhole(&rs, &RecordStore::rowsRefused);
        for (int value : {1, 500, 2, 700})
            addRow(rs, value);
        QCoreApplication::processEvents();
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")), reading0);
        QTEST(store.columnFromOutside(QStringLiteral("time")), "times");
        QCOMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(rs.rowCount(), std::int64_t(reading0.size()));
        QCOMPARE(failed.count(), 0);
        QStringList fields;
        for (const QList<QVariant>& signal : refused)
            fields << signal.at(0).toString();
        QTEST(fields, "refusedFields");
        for (qsizetype i = 0; i < reasons.size(); ++i)
            QVERIFY2(refused.at(i).at(1).toString().contains(reasons.at(i)),
                     qPrintable(refused.at(i).at(1).toString()));
        std::size_t wholeRows = 0;
        for (const QList<QVariant>& signal : refusedWhole)
            wholeRows += signal.at(0).value<std::size_t>();
        QCOMPARE(wholeRows, std::size_t(refusedRows));
    }

    // A rule that refuses the row whatever is left out of it: the row is
    // reported as refused and not kept (the table would refuse it again),
    // and nothing says that it waits or is retried.
    void rowTheTableRefusesWholeIsReportedNotRetried()
    {
        StoreFixture store;
        store.db.exec("CREATE TRIGGER station_closed BEFORE INSERT ON data WHEN (SELECT count(*) FROM data) >= 2 "
                      "BEGIN SELECT RAISE(ABORT, 'station closed'); END");
        RecordStore rs;
        rs.open(store.dir.path());
        QSignalSpy failed(&rs, &RecordStore::writeFailed);
        QSignalSpy refused(&rs, &RecordStore::rowsRefused);
        for (int reading0 : {1, 2, 3, 4})
            addRow(rs, reading0);
        QCoreApplication::processEvents();
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")), (QList<QVariant> {1, 2}));
        QCOMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(rs.rowCount(), std::int64_t(2));
        QCOMPARE(failed.count(), 0);
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused.at(0).at(0).value<std::size_t>(), std::size_t(2));
        QVERIFY2(refused.at(0).at(1).toString().contains(QStringLiteral("station closed")),
                 qPrintable(refused.at(0).at(1).toString()));
    }

    void pagesFollowRowidsAcrossGaps()
    {
        StoreFixture store;
        // Rowids with gaps, as another program's deletes would leave them.
        store.db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                      "INSERT INTO data (id, reading0) SELECT i * 3, i FROM n");
        RecordStore rs;
        rs.open(store.dir.path());
        QCOMPARE(rs.rowCount(), std::int64_t(600));
        const RowPage second = rs.fetchPage(1);
        QCOMPARE(int(second.size()), RecordStore::kPageRows);
        QCOMPARE(second.front().at(2).toInt(), RecordStore::kPageRows + 1);
        QCOMPARE(second.front().at(0).toLongLong(), std::int64_t(3 * (RecordStore::kPageRows + 1)));
        const RowPage last = rs.fetchPage(2);
        QCOMPARE(int(last.size()), 600 - 2 * RecordStore::kPageRows);
        QCOMPARE(last.back().at(2).toInt(), 600);
        QVERIFY(rs.fetchPage(3).empty());
    }

    void deleteAllIsOneTransactionThatFailsWhole()
    {
        StoreFixture store;
        RecordStore rs;
        rs.open(store.dir.path());
        for (int i = 0; i < 3; ++i)
            addRow(rs, i);
        QCoreApplication::processEvents();

        sqlite::Db other = sqlite::Db::open(store.path, sqlite::Db::Mode::ReadWrite);
        other.exec("BEGIN IMMEDIATE");
        QVERIFY_THROWS_EXCEPTION(StoreError, rs.deleteAll());
        other.exec("ROLLBACK");
        QCOMPARE(store.countFromOutside(), std::int64_t(3));
        QCOMPARE(rs.rowCount(), std::int64_t(3));

        QSignalSpy reset(&rs, &RecordStore::resetDone);
        addRow(rs, 3); // waiting rows go with the rest
        rs.deleteAll();
        QCOMPARE(reset.count(), 1);
        QCOMPARE(rs.rowCount(), std::int64_t(0));
        QCOMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(store.countFromOutside(), std::int64_t(0));
    }

    // A row that comes before the store is open waits, and goes in once it is.
    void rowsBeforeTheStoreOpensWaitForIt()
    {
        StoreFixture store;
        RecordStore rs;
        addRow(rs, 42);
        QCoreApplication::processEvents();
        QCOMPARE(rs.pendingCount(), std::size_t(1));
        QCOMPARE(rs.rowCount(), std::int64_t(0));
        rs.open(store.dir.path());
        QTRY_COMPARE(rs.pendingCount(), std::size_t(0));
        QCOMPARE(rs.rowCount(), std::int64_t(1));
        QCOMPARE(store.columnFromOutside(QStringLiteral("reading0")), (QList<QVariant> {42}));
    }

    void readingAgainSeesWhatAnotherProgramChanged()
    {
        StoreFixture store;
        RecordStore rs;
        rs.open(store.dir.path());
        addRow(rs, 1);
        QCoreApplication::processEvents();
        rs.reopen();
        QCOMPARE(rs.rowCount(), std::int64_t(1));

        sqlite::Db other = sqlite::Db::open(store.path, sqlite::Db::Mode::ReadWrite);
        other.exec("INSERT INTO data (reading0) VALUES (2), (3)");
        rs.reopen();
        QCOMPARE(rs.rowCount(), std::int64_t(3));

        other.exec("DELETE FROM data WHERE reading0 = 2");
        addRow(rs, 4); // this program's own commit on top of the other's
        QCoreApplication::processEvents();
        rs.reopen();
        QCOMPARE(rs.rowCount(), std::int64_t(3));
        QList<int> readings;
        for (const Row& row : rs.fetchPage(0))
            readings << row.at(2).toInt();
        QCOMPARE(readings, (QList<int> {1, 3, 4}));
    }

    void tableWithTooFewFieldsIsAnErrorAndLeavesTheStoreClosed()
    {
        StoreFixture store("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT)");
        RecordStore rs;
        try {
            rs.open(store.dir.path());
            QFAIL("opened a table with too few fields");
        } catch (const StoreError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("2 fields")), qPrintable(e.message()));
        }
        QVERIFY(!rs.isOpen());
        QCOMPARE(rs.rowCount(), std::int64_t(0));
    }
};

QTEST_GUILESS_MAIN(TestRecordStore)
#include "test_record_store.moc"
