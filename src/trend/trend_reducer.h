#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <QByteArrayView>

#include "record/record_layout.h"
#include "record/record_time.h"

namespace tarnwick::trend {

// A time of reception on the clock's own scale: seconds since 0001-01-01
// 00:00:00 of the calendar the row writer wrote it in, without a time zone.
// The plot's axis is the wall clock the operator read: a row written at
// 02:30 on the night the clock went back is at 02:30, next to its
// neighbours, whatever the offset was. Never negative (record_time reads
// years from 1).
using WallSeconds = std::int64_t;

WallSeconds wallSeconds(const ReceptionTime& t);
ReceptionTime receptionTimeAt(WallSeconds seconds);
// The stored text's time, for a text that holds a valid one (readReceptionTime).
std::optional<WallSeconds> wallSecondsOf(QByteArrayView text);

// The readings plotted, in this order; reading 3 is the verdict.
enum Plotted : int {
    PlotReading0 = 0,
    PlotReading1 = 1, // in tenths, as stored
    PlotReading2 = 2,
    PlotReading4 = 3,
};
inline constexpr int kPlottedCount = 4;
// The table's field each plotted reading is stored in.
inline constexpr std::array<int, kPlottedCount> kPlottedFields {record::FieldReading0, record::FieldReading1,
                                                                record::FieldReading2, record::FieldReading4};
using PlottedValues = std::array<double, kPlottedCount>;
// A reading the row holds no number for (NULL, text, written by another program).
inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

enum class Verdict : std::uint8_t {
    Pass,
    Fail,
    Other // neither text: in no yield
};

// One row of the table as the reduction takes it.
struct TrendRow {
    std::int64_t rowid = 0;
    std::optional<WallSeconds> time; // nothing: the field holds no valid time
    PlottedValues values {kNoValue, kNoValue, kNoValue, kNoValue};
    Verdict verdict = Verdict::Other;
};

// Which rows: both ends inclusive, an end left out is open.
struct TrendRange {
    std::optional<WallSeconds> from;
    std::optional<WallSeconds> to;

    bool contains(WallSeconds t) const { return (!from || t >= *from) && (!to || t <= *to); }
    friend bool operator==(const TrendRange&, const TrendRange&) = default;
};

// One reading within a bucket: the first and last value in time (rows of
// the same second in the order they were stored), the least and greatest.
struct ReadingExtent {
    std::uint32_t count = 0; // rows with a number for this reading; the rest is meaningless while 0
    double first = 0, last = 0, min = 0, max = 0;
    WallSeconds firstTime = 0, lastTime = 0;
    std::int64_t firstRowid = 0, lastRowid = 0;
};

// The rows received within [start, start + width) of the result's grid.
struct TrendBucket {
    std::uint32_t rows = 0;
    std::uint32_t pass = 0, fail = 0;
    std::array<ReadingExtent, kPlottedCount> readings;
};

// A FAIL record, which the plot marks wherever it lies.
struct FailMark {
    WallSeconds time = 0;
    std::int64_t rowid = 0;
    PlottedValues values {};
};

struct HourCount {
    WallSeconds hour = 0; // its first second
    std::uint64_t pass = 0, fail = 0;
};

struct TrendResult {
    TrendRange range;
    // Bucket i holds the rows received within [origin + i * width, origin + (i + 1) * width).
    WallSeconds origin = 0;
    WallSeconds width = 1;
    std::vector<TrendBucket> buckets;
    // Every FAIL record in range, in the order stored, while there are at
    // most kMarkLimit of them; past that the marks are dropped
    // (marksComplete false) and each bucket's fail count is the band.
    std::vector<FailMark> marks;
    bool marksComplete = true;
    std::uint64_t rows = 0; // rows in range, with a valid time
    std::uint64_t failRows = 0;
    std::uint64_t invalidTimes = 0; // rows read whose time field holds no valid time: not drawn
    std::optional<WallSeconds> earliest, latest; // of the rows in range
    std::vector<HourCount> hours; // hours with rows in range, in time order
    std::int64_t lastRowid = 0; // the last row read; later rows extend the result
};

// Reduces rows to what a plot of a given number of pixel columns can show,
// so that no peak and no FAIL is lost, in one pass over the rows in any
// order of time (the clock can go back), and with rows added later.
//
// A range with both ends has a fixed grid: buckets of whole seconds (a time
// has no finer part) from its start, at most `columns` of them. A range with
// an open end grows its grid as rows come: its buckets are a power of two
// seconds wide, aligned to multiples of it, and as rows fall outside, the
// width doubles and neighbours merge, so that once the rows span more than
// 2 x columns seconds they take up between `columns` - 1 and 2 x `columns`
// buckets: drawn across `columns` pixels, none is much wider than one.
class TrendReducer {
public:
    static constexpr std::size_t kMarkLimit = 10000;

    TrendReducer(const TrendRange& range, int columns);

    void add(const TrendRow& row);
    // Reducers of the parts of one table read at the same time count their
    // FAIL records together, so that once the whole passes kMarkLimit none
    // keeps marks that the merged result would drop: each part's own up to
    // kMarkLimit would be kept by all parts at once. Null: counted alone.
    // The count must outlive the calls to add() until it is set back to null.
    void shareFailCount(std::atomic<std::uint64_t>* failsSeen) { failsSeen_ = failsSeen; }
    // For one of the parts of a table read at the same time into reducers
    // that one of full size absorbs: while it reads, an open range's grid
    // holds at most `buckets` buckets (never more than its own), so that
    // the parts do not each hold a whole plot's grid at once. Where a
    // part's rows span more than its share of the time, its grid grows
    // coarser than one pass's, and the merged one with it (asOnePass).
    void limitGrid(std::size_t buckets)
    {
        if (!fixed_)
            capacity_ = std::min(capacity_, std::max<std::size_t>(1, buckets));
    }
    // Whether the grid is the one a single reducer of this range and
    // columns would have for the rows taken in (always, unless a part
    // limited by limitGrid made it coarser).
    bool asOnePass() const;
    // Adds what another reducer of the same range and columns took in, as
    // if its rows had been added here after these (the rows of a later
    // part of the table, read at the same time on another thread).
    void absorb(const TrendReducer& later);
    const TrendResult& result() const { return result_; }

private:
    void regrid(WallSeconds low, WallSeconds high, WallSeconds leastWidth);
    std::size_t fullCapacity() const;
    void addHour(WallSeconds t, Verdict verdict);

    TrendResult result_;
    bool fixed_ = false;
    std::size_t capacity_ = 0; // buckets at most
    std::size_t columns_ = 1;
    std::size_t lastHour_ = 0; // where the last row's hour is in result_.hours
    std::atomic<std::uint64_t>* failsSeen_ = nullptr;
};

} // namespace tarnwick::trend
