/*
 * Searches a store for the record drawn nearest a point of the trend and checks which rowid and
 * fields come back. The cases fill a store in a temporary folder, reduce it with reduceStore, and
 * pass path, result and a PlotPoint to findNearestRecord, or to a RecordFinder that answers by
 * signals. The search takes both the reduced result and the file's path, so the reduction has to
 * come first. Two of the tests reduce one store and search another that holds the same record, so
 * that only the searched file decides the outcome.
 */
#include <cstdio>
#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "record/record_layout.h"
#include "record_table.h"
#include "trend/nearest_record.h"
#include "trend/time_cursor.h"
#include "trend/trend_source.h"

using namespace tarnwick;
using namespace tarnwick::trend;

namespace {

// 2026-12-22 08:00:00 plus seconds, as the row writer stores it.
QString timeAt(int second)
{
    // The hour is fixed at 08 and both parts are padded to two digits, so 80 becomes
    // 20261222080120. Seconds from 0 to 3599 give a valid time; beyond that the minutes would pass
    // 59.
    return QStringLiteral("2026122208%1%2")
        .arg(second / 60, 2, 10, QLatin1Char('0'))
        .arg(second % 60, 2, 10, QLatin1Char('0'));
}

// The readings are variants so that a row can hold text where a number belongs, as rowid 24 does
// in reading1.
struct Row {
    int second;
    QVariant reading0;
    QVariant reading1 = 1.5;
};

// Rowids 1 to 10 in 08:00:10 to 08:00:19, a peak at rowid 6; then the clock
// went back: 11 to 20 in 08:00:00 to 08:00:09, and 21 in 08:00:14 again,
// neither first nor last of its ten seconds. 22 and 23 alike at 08:01:00;
// 24 without a number for reading1 at 08:01:20, 25 beside it; 26 past the
// range.
QList<Row> rows()
{
    QList<Row> r;
    // Rowids come from the order of insertion, so the order of these pushes is part of the
    // expected results: k = 5 gives second 15, value 80, rowid 6.
    for (int k = 0; k < 10; ++k)
        r.push_back({10 + k, k == 5 ? 80 : 50});
    for (int k = 0; k < 10; ++k)
        r.push_back({k, 50});
    r.push_back({14, 95});
    r.push_back({60, 70});
    r.push_back({60, 70});
    r.push_back({80, 10, QStringLiteral("x")});
    r.push_back({81, 12, 5.0});
    // The search range ends at second 99, so this row must not be found even from second 290, only
    // ten seconds away.
    r.push_back({300, 50});
    return r;
}

} // namespace

class TestNearestRecord : public QObject {
    Q_OBJECT
private slots:
    void findsTheRecordDrawnNearest_data();
    void findsTheRecordDrawnNearest();
    void givesTheFieldsAsStored();
    void refusesAStoreTheTrendRefuses_data();
    void refusesAStoreTheTrendRefuses();
    void aFinderReadsTheFileAtThePathNow();
};

// Cases without inTime are measured in pixels, at 10 pixels a second, 1 pixel a unit of value and
// a reach of 20. Those with inTime carry 0.0 as the value, which the search is not given.
void TestNearestRecord::findsTheRecordDrawnNearest_data()
{
    QTest::addColumn<int>("plotted");
    QTest::addColumn<double>("second");
    QTest::addColumn<double>("value");
    QTest::addColumn<qint64>("rowid"); // 0: none within reach
    QTest::addColumn<bool>("inTime"); // the keyboard's cursor: nearest in time alone, however far
    QTest::newRow("a peak amid its bucket") << int(PlotReading0) << 15.0 << 80.0 << qint64(6) << false;
    QTest::newRow("written after the clock went back") << int(PlotReading0) << 14.0 << 95.0 << qint64(21) << false;
    QTest::newRow("of two alike the first stored") << int(PlotReading0) << 60.0 << 70.0 << qint64(22) << false;
    // Rowid 6 at (15, 80) is 6 pixels across and 1 down; rowid 21 at (14, 95) is nearer in time
    // but 4 across and 16 down.
    QTest::newRow("nearer in pixels, not in time") << int(PlotReading0) << 14.4 << 79.0 << qint64(6) << false;
    // The neighbours in time, at seconds 19 and 60, are 210 and 200 pixels away.
    QTest::newRow("nothing within reach") << int(PlotReading0) << 40.0 << 50.0 << qint64(0) << false;
    // Rowid 24 is at this very second but has text for reading1, so the answer is rowid 25, one
    // second or 10 pixels on.
    QTest::newRow("a row without this reading's number") << int(PlotReading1) << 80.0 << 5.0 << qint64(25) << false;
    QTest::newRow("the same row on another plot") << int(PlotReading0) << 80.0 << 10.0 << qint64(24) << false;
    // Second 60 is 20 s away and second 19 is 21 s, so the later one wins, and of 22 and 23 the
    // lower rowid.
    QTest::newRow("in time: far from every record") << int(PlotReading0) << 40.0 << 0.0 << qint64(22) << true;
    // Rowid 10 at second 19 is 16 s away, rowid 22 at second 60 is 25 s; the buckets between them
    // are empty.
    QTest::newRow("in time: the nearer of two buckets' ends") << int(PlotReading0) << 35.0 << 0.0 << qint64(10) << true;
    // Rowids 5 and 21 both lie at second 14, in the same bucket.
    QTest::newRow("in time: of a second's two the first stored")
        << int(PlotReading0) << 14.2 << 0.0 << qint64(5) << true;
    QTest::newRow("in time: past the last in range") << int(PlotReading0) << 290.0 << 0.0 << qint64(25) << true;
    QTest::newRow("in time: a row without this reading's number")
        << int(PlotReading1) << 80.2 << 0.0 << qint64(25) << true;
}

void TestNearestRecord::findsTheRecordDrawnNearest()
{
    QFETCH(int, plotted);
    QFETCH(double, second);
    QFETCH(double, value);
    QFETCH(qint64, rowid);
    QFETCH(bool, inTime);
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QString::fromLatin1(record::kStoreFile));
    {
        sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        sqlite::Stmt insert(db,
                            QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                           "reading4) VALUES (?1, ?2, ?3, 2, 'PASS', 4)"));
        // One prepared statement serves all rows: the reset after each step lets it run again with
        // new values bound.
        for (const Row& row : rows()) {
            insert.bind(1, QVariant(timeAt(row.second)));
            insert.bind(2, row.reading0);
            insert.bind(3, row.reading1);
            insert.step();
            insert.reset();
        }
    }
    // 100 seconds in 10 columns: ten seconds a bucket.
    const WallSeconds start = *wallSecondsOf(QByteArrayView("20261222080000"));
    const TrendResult result = reduceStore(path, {start, start + 99}, 10, 1).result();
    QCOMPARE(result.width, WallSeconds(10));

    PlotPoint point;
    point.plotted = plotted;
    point.time = double(start) + second;
    point.value = value;
    point.pixelsPerSecond = 10;
    point.pixelsPerValue = 1;
    point.reach = 20;
    // This replaces the whole point, so the pixel scales and the reach set above do not apply to
    // the keyboard's cases.
    if (inTime)
        point = pointInTime(plotted, double(start) + second);
    const std::optional<FoundRecord> found = findNearestRecord(path, result, point);
    // No stored row has rowid 0, as they run from 1 to 26, so 0 can stand for an empty result.
    QCOMPARE(found ? found->rowid : 0, rowid);
}

// The fields must keep the types they were stored with, whole numbers as qlonglong and 12.3 as a
// double, and come with the column names in table order, without the rowid's column.
void TestNearestRecord::givesTheFieldsAsStored()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QString::fromLatin1(record::kStoreFile));
    {
        sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        db.exec("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                "VALUES ('20261222080000', 257, 12.3, 2, 'FAIL', 16)");
    }
    const TrendResult result = reduceStore(path, {}, 100, 1).result();
    PlotPoint point;
    point.time = double(*wallSecondsOf(QByteArrayView("20261222080000")));
    // The point lies exactly on the record, so the scales and the reach can stay at their
    // defaults.
    point.value = 257;
    const std::optional<FoundRecord> found = findNearestRecord(path, result, point);
    QVERIFY(found);
    QCOMPARE(found->names, QStringList({"time", "reading0", "reading1", "reading2", "result", "reading4"}));
    QCOMPARE(found->fields,
             QVariantList({QStringLiteral("20261222080000"), qlonglong(257), 12.3, qlonglong(2), QStringLiteral("FAIL"),
                           qlonglong(16)}));
}

void TestNearestRecord::refusesAStoreTheTrendRefuses_data()
{
    // Each holds the record the result was reduced from, with its rowid.
    QTest::addColumn<QString>("create");
    QTest::newRow("a view") << "CREATE TABLE t (id INTEGER PRIMARY KEY, time, reading0, reading1, reading2, result, "
                               "reading4); CREATE VIEW data AS SELECT * FROM t";
    QTest::newRow("no rowid") << "CREATE TABLE data (id INTEGER PRIMARY KEY, time, reading0, reading1, reading2, "
                                 "result, reading4) WITHOUT ROWID";
}

// The result is reduced from a good store and the search goes to another with the same record and
// rowid, so the refusal can only come from what kind of table the second one has.
void TestNearestRecord::refusesAStoreTheTrendRefuses()
{
    QFETCH(QString, create);
    QTemporaryDir tmp;
    const QString drawn = tmp.filePath(QStringLiteral("drawn.db"));
    const QString path = tmp.filePath(QString::fromLatin1(record::kStoreFile));
    const char* const insert = "INSERT INTO %1 VALUES (1, '20261222080000', 257, 12.3, 2, 'PASS', 16)";
    {
        sqlite::Db db = sqlite::Db::open(drawn, sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        db.exec(QString::fromLatin1(insert).arg(QStringLiteral("data")).toUtf8().constData());
        sqlite::Db other = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        other.exec(create.toUtf8().constData());
        // SQLite does not insert into a plain view, so the row goes into the table beneath it.
        const QString table = create.contains(QLatin1String("VIEW")) ? QStringLiteral("t") : QStringLiteral("data");
        other.exec(QString::fromLatin1(insert).arg(table).toUtf8().constData());
    }
    const TrendResult result = reduceStore(drawn, {}, 100, 1).result();
    PlotPoint point;
    point.time = double(*wallSecondsOf(QByteArrayView("20261222080000")));
    point.value = 257;
    // The same point does find the record in the good store; without this, a point that matches
    // nothing could hide what is tested.
    QVERIFY(findNearestRecord(drawn, result, point));
    // As the trend itself says of such a store: no rows after a rowid.
    std::optional<TrendError::Kind> refused;
    // If nothing is thrown, refused stays empty and the comparison below fails.
    try {
        findNearestRecord(path, result, point);
    } catch (const TrendError& e) {
        refused = e.kind();
    }
    QCOMPARE(refused, std::optional(TrendError::Kind::NoRowOrder));
}

// The finder keeps its store open between searches; a file made anew at
// the path, or one that could not be read before, is read as it is now.
void TestNearestRecord::aFinderReadsTheFileAtThePathNow()
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QString::fromLatin1(record::kStoreFile));
    // Each file differs from the others in reading4 alone, which shows later which file an answer
    // was read from. The connection ends with the lambda, before the file is renamed.
    const auto make = [](const QString& file, int reading4) {
        sqlite::Db db = sqlite::Db::open(file, sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        sqlite::Stmt insert(db,
                            QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                           "reading4) VALUES ('20261222080000', 257, 12.3, 2, 'PASS', ?1)"));
        insert.bind(1, reading4);
        insert.step();
    };
    const QString drawn = tmp.filePath(QStringLiteral("drawn.db"));
    make(drawn, 16);
    const auto result = std::make_shared<const TrendResult>(reduceStore(drawn, {}, 100, 1).result());
    PlotPoint point;
    point.time = double(*wallSecondsOf(QByteArrayView("20261222080000")));
    point.value = 257;

    RecordFinder finder;
    QSignalSpy found(&finder, &RecordFinder::found);
    QSignalSpy failed(&finder, &RecordFinder::failed);
    finder.find(path, result, point);
    // The finder answers by signal, so the test runs the event loop until the answer is there.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 30000);
    QVERIFY(!QFileInfo::exists(path)); // never made

    // The first turn puts a file where there was none, the second replaces one the finder has
    // already read. An answer of 16 in the second turn would come from the old file.
    for (const int reading4 : {16, 17}) {
        const QString made = tmp.filePath(QStringLiteral("made.db"));
        make(made, reading4);
        // std::rename puts the new file in the old one's place in one step, where QFile::rename
        // would refuse an existing target.
        QVERIFY(std::rename(QFile::encodeName(made).constData(), QFile::encodeName(path).constData()) == 0);
        // Clearing the spy makes the wait below count this turn's answer and not the last one's.
        found.clear();
        finder.find(path, result, point);
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 30000);
        QCOMPARE(found.at(0).at(0).value<FoundRecord>().fields.last(), QVariant(qlonglong(reading4)));
    }
    // Still only the failure from before the file existed.
    QCOMPARE(failed.size(), 1);
}

// QTRY waits and signals need an application's event loop, but no GUI. The class is declared in a
// .cpp, so its moc output has to be included below it.
QTEST_GUILESS_MAIN(TestNearestRecord)
#include "test_nearest_record.moc"
