/*
 * Checks how a store file becomes the trend's buckets, hour counts and FAIL marks, both by
 * reduceStore in the test's own thread of control and by TrendReader, which answers with the
 * signals reduced and failed. StoreFile plays another program that writes the store; one test uses
 * the program's own RecordStore and joins its signals to the reader instead. A TrendReader is
 * given a path and range with start, and extend then takes in rows added since; after a delete-all
 * it must be started again. The results are compared as texts and rowid lists, so that a failure
 * shows the values.
 */
#include <cmath>
#include <memory>
#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "immutable_flag.h"
#include "record/readings.h"
#include "record_table.h"
#include "store/record_store.h"
#include "trend/trend_reader.h"
#include "trend/trend_source.h"

using namespace tarnwick;
using namespace tarnwick::trend;

namespace {

// The text must be a valid time, as the optional is dereferenced unchecked.
WallSeconds at(const char* text) { return *wallSecondsOf(QByteArrayView(text)); }

// A store file made as the program makes it, filled by a connection of the
// test's that plays another program.
struct StoreFile {
    // The order of these members matters: path is built from dir, and db, declared last, is
    // destroyed first, so the connection ends before the folder is removed.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("record.db"));
    sqlite::Db db;

    explicit StoreFile(const char* create = nullptr)
    {
        db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        db.exec("PRAGMA journal_mode=WAL");
        if (create)
            db.exec(create);
        else
            test::makeRecordTable(db);
    }

    // Takes the six fields after the rowid in table order: time, three readings, result, last
    // reading. NULL for the rowid makes SQLite give the next one, so the first row of a new store
    // is rowid 1.
    void insert(const QVariantList& fields)
    {
        sqlite::Stmt insert(db, QStringLiteral("INSERT INTO data VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6)"));
        for (int i = 0; i < fields.size(); ++i)
            insert.bind(i + 1, fields[i]);
        insert.step();
    }

    // rows rows, three a second from 08:00:00 on, the clock going back a
    // minute every 1000th; readings from the row's number, FAIL every 7th.
    void fill(std::int64_t rows)
    {
        // i / 3 is a division of whole numbers: row 1000 falls at 333 - 60 = 273 s, which is
        // 08:04:33, after row 999 at 08:05:33. Row 7 is a FAIL at 08:00:02 with readings 7, 0.7, 7
        // and 65528. A single step runs the whole insert.
        sqlite::Stmt fill(
            db,
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                           "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                           "SELECT strftime('%Y%m%d%H%M%S', '2026-12-22 08:00:00', "
                           "(i / 3 - CASE WHEN i % 1000 = 0 THEN 60 ELSE 0 END) || ' seconds'), "
                           "i % 65536, (i % 997) / 10.0, i % 13, CASE WHEN i % 7 = 0 THEN 'FAIL' ELSE 'PASS' "
                           "END, 65535 - i % 4096 FROM n"));
        fill.bind(1, rows);
        fill.step();
    }
};

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A plain literal in a QVariant becomes a QString and is stored as text; the QByteArray keeps it a
// blob.
QVariant blob(const char* bytes) { return QVariant(QByteArray(bytes)); }

// Writes each bucket that has rows as one line: index, rows, pass/fail, then count, first, last,
// min and max of each reading. Empty buckets are left out but still counted in the index, so a gap
// in time shows as a jump in the numbers.
QStringList describeBuckets(const TrendResult& r)
{
    QStringList out;
    for (std::size_t i = 0; i < r.buckets.size(); ++i) {
        const TrendBucket& b = r.buckets[i];
        if (b.rows == 0)
            continue;
        QString text = QStringLiteral("%1: %2 rows %3/%4").arg(i).arg(b.rows).arg(b.pass).arg(b.fail);
        for (const ReadingExtent& e : b.readings)
            text += QStringLiteral(" [%1 %2 %3 %4 %5]").arg(e.count).arg(e.first).arg(e.last).arg(e.min).arg(e.max);
        out << text;
    }
    return out;
}

// Keeps the order of the marks, so comparing two lists also compares their order.
QList<std::int64_t> markRowids(const TrendResult& r)
{
    QList<std::int64_t> ids;
    for (const FailMark& m : r.marks)
        ids << m.rowid;
    return ids;
}

// The second reading is in tenths: r0 = 299 gives 2993, stored as 299.3. It fits 16 bits up to r0
// = 6553. An r3 of 1 makes a FAIL row and 0 a PASS, as the commit test counts them.
Readings readings(std::uint16_t r0, std::uint16_t r3) { return Readings {r0, std::uint16_t(r0 * 10 + 3), 2, r3, 4}; }

} // namespace

Q_DECLARE_METATYPE(TrendRange)

class TestTrendReader : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFile> large_; // made once: 600,000 rows

private slots:
    // Runs after the last test and removes the large store with its folder.
    void cleanupTestCase() { large_.reset(); }

    // What each stored field gives the trend, as the grid and the export read it.
    void readsTheStoredFields_data()
    {
        QTest::addColumn<QVariantList>("fields");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<bool>("marked");
        QTest::addColumn<QString>("values"); // reading0, reading1, reading2, reading4; "-" for none

        const QString time = QStringLiteral("20261222080005");
        QTest::newRow("the program's own row")
            << QVariantList {time, 7, 12.3, 2, "PASS", 65535} << true << false << "7 12.3 2 65535";
        QTest::newRow("a FAIL") << QVariantList {time, 1, 0.5, 0, "FAIL", 0} << true << true << "1 0.5 0 0";
        // The verdict counts only as text, while the same kind of blob is accepted as a time two
        // cases on.
        QTest::newRow("a blob that spells FAIL is no verdict")
            << QVariantList {time, 1, 0.5, 0, blob("FAIL"), 0} << true << false << "1 0.5 0 0";
        QTest::newRow("a time stored as a whole number")
            << QVariantList {qlonglong(20261222080005), 1, 0.1, 0, "PASS", 0} << true << false << "1 0.1 0 0";
        QTest::newRow("a time stored as a blob")
            << QVariantList {blob("20261222080005"), 1, 0.1, 0, "PASS", 0} << true << false << "1 0.1 0 0";
        // NULL, text and a blob each leave their reading without a value, but the row is still
        // drawn and its FAIL marked.
        QTest::newRow("readings that are no numbers")
            << QVariantList {time, QVariant(), "x", blob("1"), "FAIL", 3} << true << true << "- - - 3";
        QTest::newRow("no time") << QVariantList {QVariant(), 1, 0.1, 0, "FAIL", 0} << false << false << "";
        QTest::newRow("a time with a blank")
            << QVariantList {" 20261222080005", 1, 0.1, 0, "FAIL", 0} << false << false << "";
        // The value equals the whole number accepted above; only its storage as a real makes it
        // invalid.
        QTest::newRow("a real number for a time")
            << QVariantList {20261222080005.0, 1, 0.1, 0, "FAIL", 0} << false << false << "";
        QTest::newRow("30 February") << QVariantList {"20260230080005", 1, 0.1, 0, "FAIL", 0} << false << false << "";
    }

    // Each store holds a single row, so rows and invalidTimes are 1 and 0 or the other way round,
    // and the maximum of a reading is the stored value itself.
    void readsTheStoredFields()
    {
        QFETCH(QVariantList, fields);
        QFETCH(bool, drawn);
        QFETCH(bool, marked);
        QFETCH(QString, values);
        StoreFile store;
        store.insert(fields);
        const TrendResult r = reduceStore(store.path, TrendRange {}, 100, 1).result();
        QCOMPARE(r.rows, std::uint64_t(drawn));
        QCOMPARE(r.invalidTimes, std::uint64_t(!drawn));
        // A row with an invalid time is passed over but still moves lastRowid on.
        QCOMPARE(r.lastRowid, std::int64_t(1));
        QCOMPARE(markRowids(r), marked ? QList<std::int64_t> {1} : QList<std::int64_t> {});
        if (!drawn)
            return;
        QCOMPARE(r.earliest, std::optional<WallSeconds>(at("20261222080005")));
        QStringList shown;
        for (const ReadingExtent& e : r.buckets.at(0).readings)
            shown << (e.count ? QString::number(e.max) : QStringLiteral("-"));
        QCOMPARE(shown.join(QLatin1Char(' ')), values);
    }

    void readsAnotherProgramsTableByPosition()
    {
        // Names mean nothing here, only positions. The fourth column is itself called rowid and
        // holds a real number, so it hides SQLite's own name for the row's key: it must come out
        // as a reading, 2.5 and 20.5, while the marks carry the key 5 from nr. The eighth column
        // is ignored.
        StoreFile store("CREATE TABLE data (nr INTEGER PRIMARY KEY, t TEXT, a INTEGER, rowid REAL, c INTEGER, "
                        "verdict TEXT, d INTEGER, note TEXT)");
        store.db.exec("INSERT INTO data VALUES (5, '20261222080000', 1, 2.5, 3, 'FAIL', 4, 'x'), "
                      "(9, '20261222080001', 10, 20.5, 30, 'PASS', 40, 'y')");
        const TrendResult r = reduceStore(store.path, TrendRange {}, 100, 1).result();
        // Two seconds in 100 columns give one second a bucket, so the two rows land in buckets 0
        // and 1.
        QCOMPARE(describeBuckets(r),
                 (QStringList {"0: 1 rows 0/1 [1 1 1 1 1] [1 2.5 2.5 2.5 2.5] [1 3 3 3 3] [1 4 4 4 4]",
                               "1: 1 rows 1/0 [1 10 10 10 10] [1 20.5 20.5 20.5 20.5] [1 30 30 30 "
                               "30] [1 40 40 40 40]"}));
        QCOMPARE(markRowids(r), (QList<std::int64_t> {5}));
        QCOMPARE(r.lastRowid, std::int64_t(9));
    }

    // A large table is read in parts at once; the result is the one pass's.
    void partsReadAtOnceGiveTheOnePasssResult_data()
    {
        QTest::addColumn<TrendRange>("range");
        QTest::addColumn<int>("columns");
        QTest::newRow("all records") << TrendRange {} << 700;
        QTest::newRow("an hour in the middle") << TrendRange {at("20261222090000"), at("20261222095959")} << 1000;
        QTest::newRow("from a time on") << TrendRange {at("20261222100000"), std::nullopt} << 300;
    }

    void partsReadAtOnceGiveTheOnePasssResult()
    {
        QFETCH(TrendRange, range);
        QFETCH(int, columns);
        // Filled by the first case that needs it and then shared; the tests only read it, so the
        // cases do not affect each other.
        if (!large_) {
            large_ = std::make_unique<StoreFile>();
            large_->fill(600000);
        }
        StoreFile* store = large_.get();
        // Makes sure the table is large enough to be split. Were it read in one part, the
        // comparison below would set one pass against another.
        QCOMPARE(readParts(600000, 4), 2);
        const TrendReducer one = reduceStore(store->path, range, columns, 1);
        const TrendReducer parts = reduceStore(store->path, range, columns, 4);
        const TrendResult& a = one.result();
        const TrendResult& b = parts.result();
        // An empty range would make every comparison below pass without showing anything.
        QVERIFY(a.rows > 0);
        QCOMPARE(b.rows, a.rows);
        QCOMPARE(b.origin, a.origin);
        QCOMPARE(b.width, a.width);
        // The texts hold each bucket's first and last values too, which depend on the order of the
        // rows and so on the parts being joined in the right order.
        QCOMPARE(describeBuckets(b), describeBuckets(a));
        QCOMPARE(b.failRows, a.failRows);
        QCOMPARE(b.marksComplete, a.marksComplete);
        QCOMPARE(markRowids(b), markRowids(a));
        // The sizes are compared first because the loop indexes both lists by the length of one;
        // QCOMPARE leaves the test when they differ.
        QCOMPARE(b.hours.size(), a.hours.size());
        for (std::size_t i = 0; i < a.hours.size(); ++i) {
            QCOMPARE(b.hours[i].hour, a.hours[i].hour);
            QCOMPARE(b.hours[i].pass, a.hours[i].pass);
            QCOMPARE(b.hours[i].fail, a.hours[i].fail);
        }
        // This holds for the hour in the middle as well: the last row lies two days later, outside
        // that range, yet lastRowid is the table's last and not the range's.
        QCOMPARE(b.lastRowid, std::int64_t(600000));
    }

    void aStoreThatCannotServeSaysWhy_data()
    {
        QTest::addColumn<QString>("create"); // empty: no file at all
        QTest::addColumn<int>("kind");
        QTest::newRow("no file") << QString() << int(TrendError::Kind::CannotOpen);
        QTest::newRow("no table") << "CREATE TABLE other (a)" << int(TrendError::Kind::NoTable);
        // A table with the right name but too few columns counts as no table at all.
        QTest::newRow("too few fields") << "CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT)"
                                        << int(TrendError::Kind::NoTable);
        // The view has as many fields as are needed, so only its lack of rowids can be the reason;
        // the same goes for the table WITHOUT ROWID.
        QTest::newRow("a view") << "CREATE TABLE t (a, b, c, d, e, f, g); CREATE VIEW data AS SELECT * FROM t"
                                << int(TrendError::Kind::NoRowOrder);
        QTest::newRow("no rowid") << "CREATE TABLE data (id INTEGER PRIMARY KEY, time, a, b, c, d, e) WITHOUT ROWID"
                                  << int(TrendError::Kind::NoRowOrder);
    }

    void aStoreThatCannotServeSaysWhy()
    {
        QFETCH(QString, create);
        QFETCH(int, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("record.db"));
        if (!create.isEmpty()) {
            sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
            db.exec(create.toUtf8().constData());
        }
        // The connection that made the table is closed by now, and the reader works on its own, so
        // the failure is waited for as a signal.
        TrendReader reader;
        QSignalSpy failed(&reader, &TrendReader::failed);
        reader.start(path, TrendRange {}, 100);
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
        QCOMPARE(failed.at(0).at(0).value<TrendError::Kind>(), TrendError::Kind(kind));
        QCOMPARE(QFileInfo::exists(path), !create.isEmpty()); // never made
    }

    // A store in a folder that takes no file beside it, which SQLite's
    // read-only connection to a store in WAL mode needs, and no writer's
    // log beside it: read as a file that does not change.
    void readsAStoreInAFolderThatTakesNoFile()
    {
        // Held in an optional and built in place. The temporary folder inside must outlive the
        // whole test, and can only be removed once the flag is off again.
        std::optional<StoreFile> store(std::in_place);
        store->insert({"20261222080000", 1, 0.1, 2, "FAIL", 4});
        store->insert({"20261222080001", 2, 0.2, 3, "PASS", 5});
        const QString folder = store->dir.path();
        const QString path = store->path;
        store->db.close(); // the log goes with the last connection; the file stays in WAL mode
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));
        // Kept to show that reading leaves the file byte for byte as it was.
        const QByteArray before = readFile(path);
        if (!test::setImmutableFlag(folder, true))
            QSKIP("the immutable flag needs root and a file system that has it");
        // Takes the flag off even when a comparison below leaves the test early. Declared after
        // store, it is destroyed before it, so the folder can be deleted by then.
        struct Unlock {
            QString folder;
            ~Unlock() { test::setImmutableFlag(folder, false); }
        } unlock {folder};
        const TrendResult r = reduceStore(path, TrendRange {}, 100, 1).result();
        QCOMPARE(r.rows, std::uint64_t(2));
        QCOMPARE(markRowids(r), (QList<std::int64_t> {1}));
        QCOMPARE(readFile(path), before);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-shm")));
    }

    // The store as the program writes it: new rows reach the trend as they
    // are committed, and after a delete-all it starts over.
    void followsTheStoresCommits()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        TrendReader reader;
        std::shared_ptr<const TrendResult> latest;
        connect(&reader, &TrendReader::reduced, this, [&](auto result) { latest = result; });
        // Appended rows only extend the running result. A delete-all needs a new start, because
        // the rowids begin again at 1 and the old lastRowid would no longer fit.
        connect(&store, &RecordStore::rowsAppended, &reader, [&] { reader.extend(); });
        connect(&store, &RecordStore::resetDone, &reader, [&] { reader.start(store.path(), TrendRange {}, 500); });
        reader.start(store.path(), TrendRange {}, 500);
        // The first, empty result has to arrive before latest is dereferenced in the comparisons
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(latest != nullptr, 30000);
        QCOMPARE(latest->rows, std::uint64_t(0));

        int fails = 0;
        // 20 turns of 15 rows give n from 0 to 299; every fourth is a FAIL, 75 in all. Splitting
        // them into turns makes the rows arrive in several commits.
        for (int turn = 0; turn < 20; ++turn) {
            for (int i = 0; i < 15; ++i) {
                const int n = turn * 15 + i;
                fails += n % 4 == 0;
                store.append(readings(std::uint16_t(n), n % 4 == 0 ? 1 : 0));
            }
            QCoreApplication::processEvents(); // the turn's rows are committed
        }
        QTRY_COMPARE_WITH_TIMEOUT(latest->rows, std::uint64_t(300), 30000);
        QCOMPARE(latest->lastRowid, std::int64_t(300));
        QCOMPARE(latest->marks.size(), std::size_t(fails));
        QCOMPARE(latest->failRows, std::uint64_t(fails));
        QCOMPARE(latest->invalidTimes, std::uint64_t(0));
        double greatest = 0;
        for (const TrendBucket& b : latest->buckets) {
            // The maximum of a bucket without values is no reading, so it is passed over.
            if (b.readings[PlotReading1].count)
                greatest = std::max(greatest, b.readings[PlotReading1].max);
        }
        QCOMPARE(greatest, 299.3); // reading 1 of 2993, in tenths

        store.deleteAll();
        // Waiting for 0 shows that the reader started over; otherwise the two new rows would be
        // added to the old 300.
        QTRY_COMPARE_WITH_TIMEOUT(latest->rows, std::uint64_t(0), 30000);
        store.append(readings(5, 1));
        store.append(readings(6, 0));
        QTRY_COMPARE_WITH_TIMEOUT(latest->rows, std::uint64_t(2), 30000);
        // The first new row is the FAIL, and it has rowid 1 again.
        QCOMPARE(markRowids(*latest), (QList<std::int64_t> {1}));
    }

    // A read asked for again before the first is done: only the last one's result comes.
    void startingOverDropsTheEarlierRead()
    {
        // Their sizes differ widely, so the number of rows tells which read a result came from:
        // 300,000 or 3. Both stores are declared before the reader and so outlive it.
        StoreFile big, small;
        big.fill(300000);
        small.fill(3);
        TrendReader reader;
        QSignalSpy reduced(&reader, &TrendReader::reduced);
        reader.start(big.path, TrendRange {}, 1000);
        reader.start(small.path, TrendRange {}, 1000);
        QTRY_COMPARE_WITH_TIMEOUT(reduced.size(), 1, 30000);
        const auto result = reduced.at(0).at(0).value<std::shared_ptr<const TrendResult>>();
        // The worker takes requests in order, so the first read's result,
        // had it been sent, would have come before.
        QCOMPARE(result->rows, std::uint64_t(3));
    }
};

QTEST_GUILESS_MAIN(TestTrendReader)
#include "test_trend_reader.moc"
