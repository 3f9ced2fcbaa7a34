#include "trend/nearest_record.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <QFile>

namespace tarnwick::trend {

namespace {

// Pixels between the pointer and a record drawn at second t with value v.
double distance(const PlotPoint& p, double t, double v)
{
    return std::hypot((t - p.time) * p.pixelsPerSecond, (v - p.value) * p.pixelsPerValue);
}

// How far the pointer is from the nearest point of [low, high], 0 within it.
double gap(double at, double low, double high) { return at < low ? low - at : (at > high ? at - high : 0.0); }

struct Best {
    std::int64_t rowid = 0;
    double distance = std::numeric_limits<double>::infinity();
    bool any = false;
};

} // namespace

std::optional<FoundRecord> findNearestRecord(const std::function<TrendSource&()>& source, const TrendResult& r,
                                             const PlotPoint& p, const std::function<bool()>& cancelled)
{
    if (p.plotted < 0 || p.plotted >= kPlottedCount || r.buckets.empty())
        return std::nullopt;
    const auto i = std::size_t(p.plotted);

    // The real records the reduction names bound how far the nearest can be.
    double reach = p.reach;
    for (const TrendBucket& b : r.buckets) {
        const ReadingExtent& e = b.readings[i];
        if (e.count == 0)
            continue;
        reach = std::min({reach, distance(p, double(e.firstTime), e.first), distance(p, double(e.lastTime), e.last)});
    }
    for (const FailMark& m : r.marks) {
        if (!std::isnan(m.values[i]))
            reach = std::min(reach, distance(p, double(m.time), m.values[i]));
    }

    // The buckets that could hold a record as near, by their stretch of
    // seconds and of values, and the rowids their named records span.
    std::vector<bool> candidate(r.buckets.size(), false);
    std::uint64_t expected = 0;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::size_t b = 0; b < r.buckets.size(); ++b) {
        const ReadingExtent& e = r.buckets[b].readings[i];
        if (e.count == 0)
            continue;
        const double start = double(r.origin + WallSeconds(b) * r.width);
        const double end = start + double(r.width - 1); // times are whole seconds
        const double least
            = std::hypot(gap(p.time, start, end) * p.pixelsPerSecond, gap(p.value, e.min, e.max) * p.pixelsPerValue);
        if (least > reach)
            continue;
        candidate[b] = true;
        expected += e.count;
        first = std::min({first, e.firstRowid, e.lastRowid});
        last = std::max({last, e.firstRowid, e.lastRowid});
    }
    if (expected == 0)
        return std::nullopt;

    TrendSource& s = source();
    Best best;
    std::uint64_t taken = 0;
    const auto take = [&](const TrendRow& row) {
        if (!row.time || !r.range.contains(*row.time))
            return;
        const WallSeconds at = *row.time - r.origin;
        if (at < 0 || std::size_t(at / r.width) >= candidate.size() || !candidate[std::size_t(at / r.width)])
            return;
        const double v = row.values[i];
        if (std::isnan(v))
            return;
        ++taken;
        const double d = distance(p, double(*row.time), v);
        if (d <= reach && (d < best.distance || (d == best.distance && row.rowid < best.rowid))) {
            best.any = true;
            best.distance = d;
            best.rowid = row.rowid;
        }
    };
    // The reduction read the rowids after 0: so does the search.
    s.feed(take, std::max<std::int64_t>(first, 1) - 1, last, cancelled);
    if (cancelled && cancelled())
        return std::nullopt;
    if (taken != expected) {
        // Some of those buckets' rows lie outside the rowids read (the clock
        // went back, or rows that give this reading no number): every row.
        best = {};
        s.feed(take, 0, r.lastRowid, cancelled);
        if (cancelled && cancelled())
            return std::nullopt;
    }
    if (!best.any)
        return std::nullopt;
    return FoundRecord {best.rowid, s.names(), s.recordAt(best.rowid)};
}

std::optional<FoundRecord> findNearestRecord(const QString& path, const TrendResult& result, const PlotPoint& point,
                                             const std::function<bool()>& cancelled)
{
    std::optional<TrendSource> source;
    return findNearestRecord(
        [&]() -> TrendSource& {
            source.emplace(path);
            return *source;
        },
        result, point, cancelled);
}

// The finder's side on its thread: the store's connection, touched only there.
class RecordFinderWorker {
public:
    explicit RecordFinderWorker(RecordFinder* finder) : finder_(finder) { }

    void find(std::uint64_t generation, const QString& path, const TrendResult& result, const PlotPoint& point)
    {
        const auto stale = [this, generation] { return finder_->searches_.stale(generation); };
        if (stale())
            return;
        const auto answer = [this, generation](auto emitIt) {
            finder_->searches_.answer(finder_, generation, [f = finder_, emitIt] { emitIt(f); });
        };
        try {
            const std::optional<FoundRecord> found
                = findNearestRecord([&]() -> TrendSource& { return sourceAt(path); }, result, point, stale);
            if (stale())
                return;
            if (found)
                answer([record = *found](RecordFinder* f) { emit f->found(record); });
            else
                answer([](RecordFinder* f) { emit f->nothingNear(); });
        } catch (const TrendError& e) {
            source_.reset(); // the next search opens the store again
            answer([reason = e.reason()](RecordFinder* f) { emit f->failed(reason); });
        }
    }

private:
    // Which file a path names now: a store deleted or renamed and made anew
    // at the path is another file, which an open connection would not see.
    static std::optional<std::pair<dev_t, ino_t>> fileAt(const QString& path)
    {
        struct stat st { };
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return std::nullopt;
        return std::pair {st.st_dev, st.st_ino};
    }

    // Every pointer's move searches: the connection stays open between
    // searches, and the table's definition is read once.
    TrendSource& sourceAt(const QString& path)
    {
        const auto file = fileAt(path);
        if (!source_ || path != path_ || !file || file != file_) {
            source_.reset();
            source_ = std::make_unique<TrendSource>(path);
            path_ = path;
            file_ = file;
        }
        return *source_;
    }

    RecordFinder* finder_;
    std::unique_ptr<TrendSource> source_;
    QString path_;
    std::optional<std::pair<dev_t, ino_t>> file_;
};

RecordFinder::RecordFinder(QObject* parent) : QObject(parent), searches_(QStringLiteral("trend record finder"), this)
{
    qRegisterMetaType<FoundRecord>();
}

RecordFinder::~RecordFinder() = default;

void RecordFinder::find(const QString& path, std::shared_ptr<const TrendResult> result, const PlotPoint& point)
{
    const std::uint64_t generation = searches_.next();
    if (!result)
        return;
    searches_.post([generation, path, result = std::move(result), point](RecordFinderWorker& w) {
        w.find(generation, path, *result, point);
    });
}

void RecordFinder::cancel() { searches_.drop(); }

} // namespace tarnwick::trend
