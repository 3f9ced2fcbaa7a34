/*
 * Drives the trend reducer with made-up rows and checks the buckets, fail marks and hour counts it
 * returns. Table cases are written as short text rows, turned into full rows, fed one at a time in
 * rowid order, and compared with expected strings. A second route, checkAgainstRows, recomputes
 * every bucket directly from the rows on the grid the result reports, so it also serves the large
 * random cases that have no handwritten answer. Separate tests cover the time conversion, the
 * limit on marks, the hourly counts and missing readings.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include <QDate>
#include <QTest>

#include "trend/trend_reducer.h"

using namespace tarnwick;
using namespace tarnwick::trend;

namespace {

// Dereferences the optional without a check, so the text must be a valid time. Texts meant to be
// invalid go through rowsOf instead, which keeps the empty optional.
WallSeconds at(const char* text) { return *wallSecondsOf(QByteArrayView(text)); }

// Row n of a case: its time text, reading0, and its verdict; the other
// readings follow reading0 (reading1 in tenths), so a mix-up shows.
struct Given {
    // May be malformed on purpose; the row then carries no time and should be counted as invalid.
    const char* time;
    double reading0;
    Verdict verdict = Verdict::Pass;
};

// Rowids run from 1 in the order given, so an expected mark is simply the 1-based position of its
// row in the case.
std::vector<TrendRow> rowsOf(const std::vector<Given>& given)
{
    std::vector<TrendRow> rows;
    std::int64_t rowid = 0;
    for (const Given& g : given) {
        TrendRow row;
        row.rowid = ++rowid;
        row.time = wallSecondsOf(QByteArrayView(g.time));
        // A reading0 of 5 gives 5, 0.5, 6 and -5. The negated value turns the least into the
        // greatest, so swapped extremes show as well.
        row.values = {g.reading0, g.reading0 / 10, g.reading0 + 1, -g.reading0};
        row.verdict = g.verdict;
        rows.push_back(row);
    }
    return rows;
}

// The result is returned by value, because the reducer ends with this function.
TrendResult reduce(const TrendRange& range, int columns, const std::vector<TrendRow>& rows)
{
    TrendReducer reducer(range, columns);
    for (const TrendRow& row : rows)
        reducer.add(row);
    return reducer.result();
}

// Each bucket with rows as "start: first last min max" of reading0, the
// start as hhmmss.
QStringList bucketsOf(const TrendResult& r)
{
    QStringList out;
    for (std::size_t i = 0; i < r.buckets.size(); ++i) {
        const ReadingExtent& e = r.buckets[i].readings[PlotReading0];
        // Empty buckets are left out, so a case lists only those that received rows and gaps need
        // no entry.
        if (r.buckets[i].rows == 0)
            continue;
        // The start is computed from origin and width. With origin 08:00:00 and width 10, bucket 9
        // starts 90 s later and prints as 080130.
        const ReceptionTime t = receptionTimeAt(r.origin + WallSeconds(i) * r.width);
        out << QStringLiteral("%1%2%3: %4 %5 %6 %7")
                   .arg(t.hour, 2, 10, QLatin1Char('0'))
                   .arg(t.minute, 2, 10, QLatin1Char('0'))
                   .arg(t.second, 2, 10, QLatin1Char('0'))
                   .arg(e.first)
                   .arg(e.last)
                   .arg(e.min)
                   .arg(e.max);
    }
    return out;
}

// Keeps the order of the marks, so a comparison checks their order as well as their presence.
QList<std::int64_t> markRowids(const TrendResult& r)
{
    QList<std::int64_t> ids;
    for (const FailMark& m : r.marks)
        ids << m.rowid;
    return ids;
}

// What every bucket of a result must hold, from the rows themselves.
void checkAgainstRows(const TrendResult& r, const std::vector<TrendRow>& rows)
{
    // The grid itself is taken from the result, so this function proves what the buckets hold, not
    // that their number or width is right; the callers check those limits themselves. A failed
    // check returns from here only, and the calling test goes on.
    std::vector<TrendBucket> expected(r.buckets.size());
    std::uint64_t inRange = 0, invalid = 0, fails = 0;
    for (const TrendRow& row : rows) {
        // Counted before the range is looked at, since a row without a time can be neither inside
        // nor outside. Its verdict is ignored too, so a FAIL with a bad time adds nothing to the
        // fails.
        if (!row.time) {
            ++invalid;
            continue;
        }
        if (!r.range.contains(*row.time))
            continue;
        ++inRange;
        // Must come before the index below: a row outside the grid would reach past the end of the
        // expected buckets.
        QVERIFY2(*row.time >= r.origin && *row.time < r.origin + WallSeconds(r.buckets.size()) * r.width,
                 "a row in range lies outside the grid");
        // Whole division picks the bucket: 95 s after the origin at width 10 gives bucket 9.
        TrendBucket& b = expected[std::size_t((*row.time - r.origin) / r.width)];
        ++b.rows;
        if (row.verdict == Verdict::Fail) {
            ++b.fail;
            ++fails;
        }
        // Every reading is counted here as present, so rows with kNoValue must not be passed in.
        for (int i = 0; i < kPlottedCount; ++i) {
            ReadingExtent& e = b.readings[std::size_t(i)];
            const double v = row.values[std::size_t(i)];
            // The first value seeds all the fields. Starting from zero instead would give a false
            // least value to a bucket whose readings are all positive.
            if (e.count++ == 0) {
                e.min = e.max = e.first = e.last = v;
                e.firstTime = e.lastTime = *row.time;
                continue;
            }
            e.min = std::min(e.min, v);
            e.max = std::max(e.max, v);
            if (*row.time < e.firstTime) { // rows come in rowid order: ties keep the earlier
                e.first = v;
                e.firstTime = *row.time;
            }
            // Unlike the strict test for the first value, this one accepts equality, so among rows
            // of the same second the one with the highest rowid gives the last value.
            if (*row.time >= e.lastTime) {
                e.last = v;
                e.lastTime = *row.time;
            }
        }
    }
    QCOMPARE(r.rows, inRange);
    QCOMPARE(r.invalidTimes, invalid);
    QCOMPARE(r.failRows, fails);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(r.buckets[i].rows, expected[i].rows);
        QCOMPARE(r.buckets[i].fail, expected[i].fail);
        for (std::size_t k = 0; k < std::size_t(kPlottedCount); ++k) {
            const ReadingExtent& got = r.buckets[i].readings[k];
            const ReadingExtent& want = expected[i].readings[k];
            QCOMPARE(got.count, want.count);
            // With no values there is no extent to compare; only the count of zero matters.
            if (want.count == 0)
                continue;
            QCOMPARE(got.min, want.min);
            QCOMPARE(got.max, want.max);
            QCOMPARE(got.first, want.first);
            QCOMPARE(got.last, want.last);
        }
    }
}

} // namespace

// QFETCH and addColumn carry their values through Qt's metatype system, so the test's own types
// are declared to it.
Q_DECLARE_METATYPE(std::vector<Given>)
Q_DECLARE_METATYPE(TrendRange)

class TestTrendReducer : public QObject {
    Q_OBJECT

private slots:
    void wallSecondsAreTheCalendarsOwn_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds");
        // Seconds are counted from the start of year 1, so the first day ends at 86400 - 1.
        QTest::newRow("the first second") << "00010101000000" << qint64(0);
        QTest::newRow("the first day's end") << "00010101235959" << qint64(86399);
        // QDate counts the days here, which gives an expected value independent of the code under
        // test.
        QTest::newRow("a leap day") << "20240229120000"
                                    << qint64(QDate(1, 1, 1).daysTo(QDate(2024, 2, 29)) * 86400 + 12 * 3600);
        QTest::newRow("the last second") << "99991231235959"
                                         << qint64(QDate(1, 1, 1).daysTo(QDate(9999, 12, 31)) * 86400 + 86399);
    }

    void wallSecondsAreTheCalendarsOwn()
    {
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        const QByteArray bytes = text.toLatin1();
        QCOMPARE(wallSecondsOf(QByteArrayView(bytes)), std::optional<WallSeconds>(seconds));
        // Converts the expected seconds back, not the value just computed, so each direction is
        // checked against the table on its own.
        const ReceptionTime t = receptionTimeAt(seconds);
        QCOMPARE(QString::asprintf("%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second),
                 text);
    }

    // Ten seconds a bucket over 100 s from 08:00:00 unless a case says otherwise.
    void reducesRowsToBuckets_data()
    {
        QTest::addColumn<TrendRange>("range");
        QTest::addColumn<int>("columns");
        QTest::addColumn<std::vector<Given>>("given");
        QTest::addColumn<QStringList>("buckets");
        QTest::addColumn<QList<std::int64_t>>("marks");
        QTest::addColumn<int>("invalid");

        // Both ends belong to the range: 08:00:00 to 08:01:39 is 100 seconds, hence ten per bucket
        // with 10 columns.
        const TrendRange hundred {at("20261222080000"), at("20261222080139")};
        // The extremes lie between the first and last rows: 5, 900, -3, 6 must give first 5, last
        // 6, least -3, greatest 900. Keeping only the end points would lose both.
        QTest::newRow("every bucket's least and greatest kept")
            << hundred << 10
            << std::vector<Given> {{"20261222080000", 5},     {"20261222080001", 900}, {"20261222080002", -3},
                                   {"20261222080009", 6},     {"20261222080010", 7},   {"20261222080135", 1},
                                   {"20261222080136", 65535}, {"20261222080137", 2}}
            << QStringList {"080000: 5 6 -3 900", "080010: 7 7 7 7", "080130: 1 2 1 65535"} << QList<std::int64_t> {}
            << 0;
        // Rows 1 and 2 share a second and still give two marks. Row 5 is one second past the end,
        // so it gives neither a mark nor a bucket.
        QTest::newRow("every FAIL kept, in any bucket")
            << hundred << 10
            << std::vector<Given> {{"20261222080000", 1, Verdict::Fail},
                                   {"20261222080000", 2, Verdict::Fail},
                                   {"20261222080050", 3},
                                   {"20261222080139", 4, Verdict::Fail},
                                   {"20261222080140", 5, Verdict::Fail}}
            << QStringList {"080000: 1 2 1 2", "080050: 3 3 3 3", "080130: 4 4 4 4"} << QList<std::int64_t> {1, 2, 4}
            << 0;
        // The five bad texts are one digit short, led by a space, on 30 February, at hour 24, and
        // empty. The second row is a FAIL, yet gets no mark because it has no place in time.
        QTest::newRow("bad times skipped and counted")
            << hundred << 10
            << std::vector<Given> {{"20261222080005", 1, Verdict::Fail},
                                   {"2026122208000", 2, Verdict::Fail},
                                   {" 20261222080005", 3},
                                   {"20260230080005", 4},
                                   {"20261222240000", 5},
                                   {"", 6},
                                   {"20261222080006", 7}}
            << QStringList {"080000: 1 7 1 7"} << QList<std::int64_t> {1} << 5;
        // Second 09 still belongs to the first bucket and second 10 opens the next. The rows at
        // 07:59:59 and 08:01:40 miss the range by one second on either side.
        QTest::newRow("ranges at the edges of buckets")
            << hundred << 10 << std::vector<Given> {{"20261222075959", 1}, {"20261222080000", 2}, {"20261222080009", 3},
                                                    {"20261222080010", 4}, {"20261222080129", 5}, {"20261222080130", 6},
                                                    {"20261222080139", 7}, {"20261222080140", 8}}
            << QStringList {"080000: 2 3 2 3", "080010: 4 4 4 4", "080120: 5 5 5 5", "080130: 6 7 6 7"}
            << QList<std::int64_t> {} << 0;
        // Seven seconds in three columns need a width of 3, rounded up from 7/3, so the last
        // bucket covers just one second of the range.
        QTest::newRow("a range not a whole number of columns")
            << TrendRange {at("20261222080000"), at("20261222080006")} << 3
            << std::vector<Given> {{"20261222080002", 1}, {"20261222080003", 2}, {"20261222080006", 3}}
            << QStringList {"080000: 1 1 1 1", "080003: 2 2 2 2", "080006: 3 3 3 3"} << QList<std::int64_t> {} << 0;
        // The end lies before the start, so neither FAIL is in range, but the bad time is still
        // counted.
        QTest::newRow("an empty range") << TrendRange {at("20261222080001"), at("20261222080000")} << 10
                                        << std::vector<Given> {{"20261222080000", 1, Verdict::Fail},
                                                               {"20261222080001", 2, Verdict::Fail},
                                                               {"bad", 3}}
                                        << QStringList {} << QList<std::int64_t> {} << 1;
        QTest::newRow("no rows") << hundred << 10 << std::vector<Given> {} << QStringList {} << QList<std::int64_t> {}
                                 << 0;
        // A default range is open at both ends, so the grid has to be placed from the row itself.
        QTest::newRow("one row, all records")
            << TrendRange {} << 1000 << std::vector<Given> {{"20261222080000", 42, Verdict::Fail}}
            << QStringList {"080000: 42 42 42 42"} << QList<std::int64_t> {1} << 0;
        // Row 3 is the earliest at second 03 and beats row 4 on the tie, so first is 3. Rows 2 and
        // 5 tie at second 08 and the later one wins, so last is 5.
        QTest::newRow("the clock went back: first and last by time")
            << hundred << 10
            << std::vector<Given> {{"20261222080005", 1},
                                   {"20261222080008", 2},
                                   {"20261222080003", 3, Verdict::Fail},
                                   {"20261222080003", 4},
                                   {"20261222080008", 5}}
            << QStringList {"080000: 3 5 1 5"} << QList<std::int64_t> {3} << 0;
        // Only the start is fixed: the row one second before it is dropped, and the end follows
        // from the rows.
        QTest::newRow("open start: rows from a time on")
            << TrendRange {at("20261222080010"), std::nullopt} << 100
            << std::vector<Given> {{"20261222080009", 1}, {"20261222080010", 2}, {"20261222080012", 3}}
            << QStringList {"080010: 2 2 2 2", "080012: 3 3 3 3"} << QList<std::int64_t> {} << 0;
    }

    void reducesRowsToBuckets()
    {
        QFETCH(TrendRange, range);
        QFETCH(int, columns);
        QFETCH(std::vector<Given>, given);
        QFETCH(QStringList, buckets);
        QFETCH(QList<std::int64_t>, marks);
        QFETCH(int, invalid);
        const std::vector<TrendRow> rows = rowsOf(given);
        const TrendResult r = reduce(range, columns, rows);
        QCOMPARE(bucketsOf(r), buckets);
        QCOMPARE(markRowids(r), marks);
        QVERIFY(r.marksComplete);
        QCOMPARE(r.invalidTimes, std::uint64_t(invalid));
        // The grid may hold more buckets than columns, but no more than twice as many.
        QVERIFY(r.buckets.size() <= std::size_t(2 * columns));
        // The strings above show reading0 alone; this also checks the other three readings and the
        // fail counts.
        checkAgainstRows(r, rows);
        // Rows that are skipped for a bad time or lie out of range still advance the last rowid.
        // With no rows it stays 0.
        QCOMPARE(r.lastRowid, std::int64_t(rows.size()));
    }

    // All records of a long stretch, in one pass, the clock going back now
    // and then: the grid widens as rows come, and still no bucket loses its
    // least or greatest value, and none is wider than a column.
    void anOpenRangeGrowsWithoutLosingAPeak_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rowCount");
        QTest::addColumn<int>("spanSeconds");
        QTest::newRow("a day into 500 columns") << 500 << 20000 << 86400;
        QTest::newRow("a year into 1500 columns") << 1500 << 30000 << 365 * 86400;
        // Fewer seconds than columns: the width must stay at one second.
        QTest::newRow("a minute into 1000 columns") << 1000 << 100 << 60;
    }

    void anOpenRangeGrowsWithoutLosingAPeak()
    {
        QFETCH(int, columns);
        QFETCH(int, rowCount);
        QFETCH(int, spanSeconds);
        // A fixed seed gives the same rows on every run, so a failure can be repeated.
        std::mt19937 random(7);
        const WallSeconds start = at("20260101000000");
        std::vector<TrendRow> rows;
        WallSeconds t = start;
        // Forward steps average a little over span / rowCount. For the day case they are 0 to 9 s,
        // about 4.5 on average, and 20000 of them roughly fill 86400 s. The clamps keep the time
        // within the span, and steps of zero give rows sharing a second.
        for (int n = 1; n <= rowCount; ++n) {
            TrendRow row;
            row.rowid = n;
            // Forward mostly; back by up to an hour one row in 500.
            if (random() % 500 == 0)
                t = std::max(start, t - WallSeconds(random() % 3600));
            else
                t = std::min(start + spanSeconds, t + WallSeconds(random() % (2 * spanSeconds / rowCount + 2)));
            row.time = t;
            for (double& v : row.values)
                v = double(random() % 65536);
            // Above any random value, which ends at 65535, so each peak must be the greatest of
            // whichever bucket it falls in.
            if (n % 97 == 0)
                row.values[PlotReading2] = 1e6; // peaks that must show
            row.verdict = n % 13 == 0 ? Verdict::Fail : Verdict::Pass;
            rows.push_back(row);
        }
        TrendReducer reducer(TrendRange {}, columns);
        for (const TrendRow& row : rows)
            reducer.add(row);
        const TrendResult& r = reducer.result();
        checkAgainstRows(r, rows);
        QVERIFY(r.buckets.size() <= std::size_t(2 * columns));
        // Both end seconds count, hence the + 1: a single row spans one second, not zero.
        const WallSeconds spanned = *r.latest - *r.earliest + 1;
        QVERIFY2(WallSeconds(r.buckets.size()) * r.width >= spanned, "the grid covers every row");
        // With 500 columns and a span of 86401 s, a width of 173 passes, as 499 * 173 = 86327 is
        // less than the span, while 174 gives 86826 and fails. Width 1 is exempt because it cannot
        // get finer.
        QVERIFY2(r.width == 1 || spanned > WallSeconds(columns - 1) * r.width,
                 "no bucket wider than a column of the rows' span");
        // Every 13th row fails, so whole division gives the count: 20000 rows make 1538 marks.
        QCOMPARE(r.marks.size(), std::size_t(rowCount / 13));
    }

    // Past the limit the marks give way to each bucket's count, which stays exact.
    void failsPastTheLimitBecomeABand_data()
    {
        QTest::addColumn<int>("fails");
        QTest::addColumn<bool>("complete");
        QTest::newRow("at the limit") << int(TrendReducer::kMarkLimit) << true;
        // A single FAIL more must switch the result from complete to incomplete.
        QTest::newRow("one past it") << int(TrendReducer::kMarkLimit) + 1 << false;
    }

    void failsPastTheLimitBecomeABand()
    {
        QFETCH(int, fails);
        QFETCH(bool, complete);
        TrendReducer reducer(TrendRange {}, 100);
        for (int n = 1; n <= fails; ++n) {
            TrendRow row;
            row.rowid = n;
            row.time = at("20261222080000") + n;
            row.values = {1, 2, 3, 4};
            row.verdict = Verdict::Fail;
            reducer.add(row);
        }
        const TrendResult& r = reducer.result();
        QCOMPARE(r.marksComplete, complete);
        // Past the limit the list must be empty, not cut off at the limit, so that a partial set
        // is not taken for all the fails.
        QCOMPARE(r.marks.size(), complete ? std::size_t(fails) : std::size_t(0));
        QCOMPARE(r.failRows, std::uint64_t(fails));
        // Summed over all buckets, the fails must equal the rows fed in, even when the marks are
        // gone.
        std::uint64_t band = 0;
        for (const TrendBucket& b : r.buckets)
            band += b.fail;
        QCOMPARE(band, std::uint64_t(fails));
    }

    // Expects one entry per hour that has a pass or a fail, in order of time rather than of
    // arrival. Row 4 arrives late but joins row 1 in hour 8. Verdict::Other counts as neither, the
    // row with a bad time is dropped, and hour 10 gets no entry.
    void countsPassAndFailHourByHour()
    {
        const std::vector<TrendRow> rows = rowsOf({{"20261222085959", 1, Verdict::Pass},
                                                   {"20261222090000", 2, Verdict::Fail},
                                                   {"20261222093000", 3, Verdict::Pass},
                                                   {"20261222080000", 4, Verdict::Fail}, // the clock went back
                                                   {"20261222095959", 5, Verdict::Other},
                                                   {"bad", 6, Verdict::Fail},
                                                   {"20261222110000", 7, Verdict::Pass}});
        const TrendResult r = reduce(TrendRange {}, 100, rows);
        QStringList hours;
        for (const HourCount& h : r.hours)
            hours << QStringLiteral("%1: %2 %3").arg(receptionTimeAt(h.hour).hour).arg(h.pass).arg(h.fail);
        QCOMPARE(hours, (QStringList {"8: 1 1", "9: 1 1", "11: 1 0"}));
    }

    // A missing reading lowers the count of its own plot, while the row still counts in the bucket
    // and for its other readings.
    void missingReadingsAreLeftOutOfTheirPlotOnly()
    {
        std::vector<TrendRow> rows = rowsOf({{"20261222080000", 1}, {"20261222080001", 2}, {"20261222080002", 3}});
        rows[1].values[PlotReading1] = kNoValue;
        rows[2].values = {kNoValue, kNoValue, kNoValue, kNoValue};
        // Ten seconds in one column put all three rows into a single bucket.
        const TrendResult r = reduce(TrendRange {at("20261222080000"), at("20261222080009")}, 1, rows);
        QCOMPARE(r.buckets.size(), std::size_t(1));
        const TrendBucket& b = r.buckets[0];
        // Includes the third row, although all of its readings are missing.
        QCOMPARE(b.rows, 3u);
        QCOMPARE(b.readings[PlotReading0].count, 2u);
        QCOMPARE(b.readings[PlotReading0].max, 2.0);
        // Only the first row has this reading, 1 / 10, so that value is also the last, though
        // later rows exist.
        QCOMPARE(b.readings[PlotReading1].count, 1u);
        QCOMPARE(b.readings[PlotReading1].last, 0.1);
    }
};

// The reducer needs no window, so the test runs with a core application only. The moc include
// after it is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestTrendReducer)
#include "test_trend_reducer.moc"
