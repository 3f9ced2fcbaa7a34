#include "trend/trend_reducer.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::trend {

namespace {

constexpr WallSeconds kDay = 86400;
constexpr WallSeconds kHour = 3600;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (H. Hinnant's civil calendar algorithms).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

constexpr std::int64_t kFirstDay = daysFromCivil(1, 1, 1);

struct Civil {
    int year;
    unsigned month, day;
};

constexpr Civil civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {int(std::int64_t(yoe) + era * 400 + (m <= 2)), m, d};
}

// Whether (t, rowid) comes before (otherTime, otherRowid): in time, and
// rows of the same second in the order they were stored.
bool before(WallSeconds t, std::int64_t rowid, WallSeconds otherTime, std::int64_t otherRowid)
{
    return t < otherTime || (t == otherTime && rowid < otherRowid);
}

void addValue(ReadingExtent& e, double value, WallSeconds t, std::int64_t rowid)
{
    if (std::isnan(value))
        return;
    if (e.count++ == 0) {
        e.first = e.last = e.min = e.max = value;
        e.firstTime = e.lastTime = t;
        e.firstRowid = e.lastRowid = rowid;
        return;
    }
    e.min = std::min(e.min, value);
    e.max = std::max(e.max, value);
    if (before(t, rowid, e.firstTime, e.firstRowid)) {
        e.first = value;
        e.firstTime = t;
        e.firstRowid = rowid;
    }
    if (!before(t, rowid, e.lastTime, e.lastRowid)) {
        e.last = value;
        e.lastTime = t;
        e.lastRowid = rowid;
    }
}

void merge(ReadingExtent& into, const ReadingExtent& e)
{
    if (e.count == 0)
        return;
    if (into.count == 0) {
        into = e;
        return;
    }
    into.count += e.count;
    into.min = std::min(into.min, e.min);
    into.max = std::max(into.max, e.max);
    if (before(e.firstTime, e.firstRowid, into.firstTime, into.firstRowid)) {
        into.first = e.first;
        into.firstTime = e.firstTime;
        into.firstRowid = e.firstRowid;
    }
    if (before(into.lastTime, into.lastRowid, e.lastTime, e.lastRowid)) {
        into.last = e.last;
        into.lastTime = e.lastTime;
        into.lastRowid = e.lastRowid;
    }
}

void merge(TrendBucket& into, const TrendBucket& b)
{
    into.rows += b.rows;
    into.pass += b.pass;
    into.fail += b.fail;
    for (int r = 0; r < kPlottedCount; ++r)
        merge(into.readings[std::size_t(r)], b.readings[std::size_t(r)]);
}

// The width of an open range's grid over low to high: `from` doubled
// until they fit in `capacity` buckets, each aligned to a multiple of it.
WallSeconds widthFor(WallSeconds low, WallSeconds high, WallSeconds from, std::size_t capacity)
{
    WallSeconds width = from;
    while (std::size_t(high / width - low / width + 1) > capacity)
        width *= 2;
    return width;
}

} // namespace

WallSeconds wallSeconds(const ReceptionTime& t)
{
    const std::int64_t days = daysFromCivil(t.year, unsigned(t.month), unsigned(t.day)) - kFirstDay;
    return days * kDay + t.hour * kHour + t.minute * 60 + t.second;
}

ReceptionTime receptionTimeAt(WallSeconds seconds)
{
    const Civil c = civilFromDays(seconds / kDay + kFirstDay);
    const auto inDay = int(seconds % kDay);
    return {c.year, int(c.month), int(c.day), inDay / 3600, inDay / 60 % 60, inDay % 60};
}

std::optional<WallSeconds> wallSecondsOf(QByteArrayView text)
{
    if (const std::optional<ReceptionTime> t = readReceptionTime(text))
        return wallSeconds(*t);
    return std::nullopt;
}

TrendReducer::TrendReducer(const TrendRange& range, int columns)
{
    result_.range = range;
    const auto wanted = std::size_t(std::max(1, columns));
    columns_ = wanted;
    fixed_ = range.from && range.to;
    if (!fixed_) {
        capacity_ = fullCapacity();
        return;
    }
    result_.origin = *range.from;
    if (*range.to < *range.from)
        return; // an empty range: no bucket
    const WallSeconds span = *range.to - *range.from + 1;
    result_.width = std::max<WallSeconds>(1, (span + WallSeconds(wanted) - 1) / WallSeconds(wanted));
    capacity_ = std::size_t((span + result_.width - 1) / result_.width);
    result_.buckets.resize(capacity_);
}

std::size_t TrendReducer::fullCapacity() const { return 2 * columns_; }

bool TrendReducer::asOnePass() const
{
    const TrendResult& r = result_;
    if (fixed_ || r.rows == 0)
        return true;
    // One pass widens its grid only as far as its rows need, from a second.
    return r.width == widthFor(*r.earliest, *r.latest, 1, fullCapacity());
}

void TrendReducer::add(const TrendRow& row)
{
    TrendResult& r = result_;
    r.lastRowid = std::max(r.lastRowid, row.rowid);
    if (!row.time) {
        ++r.invalidTimes;
        return;
    }
    const WallSeconds t = *row.time;
    if (!r.range.contains(t))
        return;

    if (!fixed_) {
        const auto size = WallSeconds(r.buckets.size());
        // The grid grows to capacity_ at most: straight there rather than
        // by doubling, which would leave room for up to twice as many
        // buckets in each of the parts read at once.
        const auto room = [&](WallSeconds buckets) {
            if (r.buckets.capacity() < std::size_t(buckets))
                r.buckets.reserve(capacity_);
        };
        if (size == 0) {
            r.origin = t;
            r.buckets.resize(1);
        } else if (t >= r.origin + size * r.width) {
            const WallSeconds needed = (t - r.origin) / r.width + 1;
            if (std::size_t(needed) <= capacity_) {
                room(needed);
                r.buckets.resize(std::size_t(needed));
            } else {
                regrid(*r.earliest, t, r.width);
            }
        } else if (t < r.origin) {
            const WallSeconds more = (r.origin - t + r.width - 1) / r.width;
            if (std::size_t(size + more) <= capacity_) {
                room(size + more);
                r.buckets.insert(r.buckets.begin(), std::size_t(more), TrendBucket {});
                r.origin -= more * r.width;
            } else {
                regrid(t, *r.latest, r.width);
            }
        }
    }

    TrendBucket& b = r.buckets[std::size_t((t - r.origin) / r.width)];
    ++b.rows;
    for (int i = 0; i < kPlottedCount; ++i)
        addValue(b.readings[std::size_t(i)], row.values[std::size_t(i)], t, row.rowid);
    ++r.rows;
    r.earliest = r.earliest ? std::min(*r.earliest, t) : t;
    r.latest = r.latest ? std::max(*r.latest, t) : t;
    if (row.verdict == Verdict::Pass) {
        ++b.pass;
    } else if (row.verdict == Verdict::Fail) {
        ++b.fail;
        ++r.failRows;
        if (r.marksComplete) {
            const bool withinLimit = failsSeen_ ? failsSeen_->fetch_add(1, std::memory_order_relaxed) < kMarkLimit
                                                : r.marks.size() < kMarkLimit;
            if (withinLimit) {
                r.marks.push_back(FailMark {t, row.rowid, row.values});
            } else {
                r.marksComplete = false;
                std::vector<FailMark>().swap(r.marks);
            }
        }
    }
    addHour(t, row.verdict);
}

// The grid of an open range, wider by powers of two until low and high fit:
// old buckets are a whole part of the new, since both are aligned to
// multiples of their width.
void TrendReducer::regrid(WallSeconds low, WallSeconds high, WallSeconds leastWidth)
{
    TrendResult& r = result_;
    const WallSeconds width = widthFor(low, high, std::max(r.width, leastWidth), capacity_);
    const WallSeconds origin = low / width * width;
    std::vector<TrendBucket> buckets(std::size_t(high / width - low / width + 1));
    for (std::size_t i = 0; i < r.buckets.size(); ++i) {
        if (r.buckets[i].rows == 0)
            continue;
        const WallSeconds start = r.origin + WallSeconds(i) * r.width;
        merge(buckets[std::size_t((start - origin) / width)], r.buckets[i]);
    }
    r.buckets = std::move(buckets);
    r.origin = origin;
    r.width = width;
}

void TrendReducer::absorb(const TrendReducer& later)
{
    TrendResult& r = result_;
    const TrendResult& o = later.result_;
    // reduceStore never limits the reducer that absorbs, so there this
    // changes nothing; it is kept so that one limited while it read still
    // ends with a whole grid once it absorbs, as limitGrid promises.
    if (!fixed_)
        capacity_ = fullCapacity();
    if (o.rows > 0) {
        if (!fixed_) {
            // Both grids are aligned to multiples of their widths, powers of
            // two: at the wider width, each of the other's buckets lies
            // within one of these.
            if (r.rows == 0)
                r.width = o.width;
            regrid(r.rows ? std::min(*r.earliest, *o.earliest) : *o.earliest,
                   r.rows ? std::max(*r.latest, *o.latest) : *o.latest, o.width);
        }
        for (std::size_t i = 0; i < o.buckets.size(); ++i) {
            if (o.buckets[i].rows == 0)
                continue;
            const WallSeconds start = o.origin + WallSeconds(i) * o.width;
            merge(r.buckets[std::size_t((start - r.origin) / r.width)], o.buckets[i]);
        }
        r.earliest = r.rows ? std::min(*r.earliest, *o.earliest) : *o.earliest;
        r.latest = r.rows ? std::max(*r.latest, *o.latest) : *o.latest;
    }
    r.rows += o.rows;
    r.failRows += o.failRows;
    r.invalidTimes += o.invalidTimes;
    r.lastRowid = std::max(r.lastRowid, o.lastRowid);
    if (r.marksComplete && o.marksComplete && r.marks.size() + o.marks.size() <= kMarkLimit) {
        r.marks.insert(r.marks.end(), o.marks.begin(), o.marks.end());
    } else {
        r.marksComplete = false;
        std::vector<FailMark>().swap(r.marks);
    }
    std::vector<HourCount> hours;
    hours.reserve(r.hours.size() + o.hours.size());
    auto a = r.hours.cbegin();
    auto b = o.hours.cbegin();
    while (a != r.hours.cend() || b != o.hours.end()) {
        if (b == o.hours.end() || (a != r.hours.cend() && a->hour < b->hour)) {
            hours.push_back(*a++);
        } else if (a == r.hours.cend() || b->hour < a->hour) {
            hours.push_back(*b++);
        } else {
            hours.push_back(HourCount {a->hour, a->pass + b->pass, a->fail + b->fail});
            ++a;
            ++b;
        }
    }
    r.hours = std::move(hours);
    lastHour_ = r.hours.size();
}

void TrendReducer::addHour(WallSeconds t, Verdict verdict)
{
    std::vector<HourCount>& hours = result_.hours;
    const WallSeconds hour = t - t % kHour;
    if (lastHour_ >= hours.size() || hours[lastHour_].hour != hour) {
        const auto at = std::lower_bound(hours.begin(), hours.end(), hour,
                                         [](const HourCount& h, WallSeconds value) { return h.hour < value; });
        lastHour_ = std::size_t(at - hours.begin());
        if (at == hours.end() || at->hour != hour)
            hours.insert(at, HourCount {hour, 0, 0});
    }
    if (verdict == Verdict::Pass)
        ++hours[lastHour_].pass;
    else if (verdict == Verdict::Fail)
        ++hours[lastHour_].fail;
}

} // namespace tarnwick::trend
