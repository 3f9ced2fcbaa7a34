#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "trend/latest_request.h"
#include "trend/trend_reducer.h"
#include "trend/trend_source.h"

namespace tarnwick::trend {

// Where the pointer is on one of the plots, in the plot's own units, and
// how many pixels a second and a unit of the reading take there: "nearest"
// is measured in pixels, as the operator sees the points.
struct PlotPoint {
    int plotted = 0;
    double time = 0; // WallSeconds, with the part of a second the pointer is at
    double value = 0;
    double pixelsPerSecond = 1;
    double pixelsPerValue = 1;
    // Farther than this many pixels away, no record is under the pointer.
    double reach = 20;
};

// A record as the table holds it: its rowid, and fields 1 to 6 (time,
// reading0, reading1, reading2, result, reading4) with the table's own names
// for them, which the grid's header shows.
struct FoundRecord {
    std::int64_t rowid = 0;
    QStringList names;
    QVariantList fields;
};

// The record of result's rows (rowid up to result.lastRowid, time in its
// range) drawn nearest to point on the plot of point.plotted, within
// point.reach; nothing when none is. Of records equally near, the one stored
// first.
//
// The reduction says where to look: each bucket's first and last record
// are real ones, so the nearest of them bounds the distance, and only the
// buckets whose stretch of time and of values could hold a record nearer
// than that are read, by the rowids their records span. Rows are read in
// rowid order, which is the order of time unless the clock went back; when
// the rows read do not hold all of those buckets' rows, every row of the
// result is read instead. The store is read from source, which the search
// asks for only when it has rows to read. Throws TrendError.
std::optional<FoundRecord> findNearestRecord(const std::function<TrendSource&()>& source, const TrendResult& result,
                                             const PlotPoint& point, const std::function<bool()>& cancelled = {});
// The same on a connection of its own, opened for this search.
std::optional<FoundRecord> findNearestRecord(const QString& path, const TrendResult& result, const PlotPoint& point,
                                             const std::function<bool()>& cancelled = {});

class RecordFinderWorker;

// findNearestRecord on a thread of its own, so that the pointer's moves
// never wait for the store. The store stays open there between searches,
// opened again for another path, another file at the path, or after a
// failure. Calls return at once; only the answer to the
// last search comes, as a signal on the finder's thread.
class RecordFinder : public QObject {
    Q_OBJECT
public:
    explicit RecordFinder(QObject* parent = nullptr);
    // A search under way stops within a few thousand rows and is waited for.
    ~RecordFinder() override;

    RecordFinder(const RecordFinder&) = delete;
    RecordFinder& operator=(const RecordFinder&) = delete;

    // Drops the search under way: its answer never comes.
    void find(const QString& path, std::shared_ptr<const TrendResult> result, const PlotPoint& point);
    void cancel();

signals:
    void found(const tarnwick::trend::FoundRecord& record);
    void nothingNear();
    void failed(const QString& reason);

private:
    friend class RecordFinderWorker;
    LatestRequest<RecordFinderWorker> searches_;
};

} // namespace tarnwick::trend

Q_DECLARE_METATYPE(tarnwick::trend::FoundRecord)
