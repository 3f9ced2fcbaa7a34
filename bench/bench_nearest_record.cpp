// The trend's hover: the record drawn nearest the pointer, found in the
// store (findNearestRecord) for pointers over the points of all records
// of a large store, as the window asks on each move of the pointer. Timed
// on the calling thread; the window asks on a thread of its own.

#include <algorithm>
#include <cstdio>
#include <random>

#include <QCoreApplication>
#include <QDir>

#include "trend/nearest_record.h"
#include "trend/trend_reader.h"
#include "trend/trend_source.h"

#include "bench_util.h"

using namespace bench;
using namespace tarnwick::trend;

int main(int argc, char** argv)
{
    const Options options(argc, argv, {"rows", "columns", "pointers", "dir"});
    QCoreApplication app(argc, argv);
    const auto rows = std::int64_t(options.number("rows", 1000000));
    const int columns = int(options.number("columns", 1500));
    const int pointers = int(options.number("pointers", 200));
    const QString base = workBase(options);

    heading(QStringLiteral("nearest record: %1 rows in %2 columns, %3 pointers").arg(rows).arg(columns).arg(pointers));
    line(machineLine());
    const QString source = templateStore(base, rows);
    const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-nearest"));
    const QString path = QDir(dir).filePath(QStringLiteral("record.db"));
    copyStore(source, path);

    const TrendResult result = reduceStore(path, {}, columns, TrendReader::kMostReadThreads).result();
    line(QStringLiteral("all records: %1 rows, %2 buckets of %3 s")
             .arg(result.rows)
             .arg(result.buckets.size())
             .arg(result.width));

    // Pointers on a point of a bucket with rows, anywhere between its least
    // and greatest value of reading0, on a plot 1,000 by 150 pixels.
    std::vector<std::size_t> filled;
    double low = 0, high = 0;
    for (std::size_t b = 0; b < result.buckets.size(); ++b) {
        const ReadingExtent& e = result.buckets[b].readings[PlotReading0];
        if (e.count == 0)
            continue;
        low = filled.empty() ? e.min : std::min(low, e.min);
        high = filled.empty() ? e.max : std::max(high, e.max);
        filled.push_back(b);
    }
    if (filled.empty()) {
        line(QStringLiteral("no rows"));
        return 1;
    }
    const double seconds = double(WallSeconds(result.buckets.size()) * result.width);
    // The finder's thread keeps its store open between pointers; each
    // search here also opens it, as a search of its own would.
    TrendSource open(path);
    for (const bool kept : {false, true}) {
        std::mt19937 random(28);
        std::vector<double> ms;
        std::size_t found = 0;
        for (int i = 0; i < pointers; ++i) {
            const std::size_t b = filled[random() % filled.size()];
            const ReadingExtent& e = result.buckets[b].readings[PlotReading0];
            PlotPoint point;
            point.plotted = PlotReading0;
            point.time = double(result.origin + WallSeconds(b) * result.width)
                + std::uniform_real_distribution<double>(0, double(result.width))(random);
            point.value = std::uniform_real_distribution<double>(e.min, e.max)(random);
            point.pixelsPerSecond = 1000 / seconds;
            point.pixelsPerValue = 150 / std::max(1.0, high - low);
            const auto t0 = Clock::now();
            const auto record = kept ? findNearestRecord([&]() -> TrendSource& { return open; }, result, point)
                                     : findNearestRecord(path, result, point);
            if (record)
                ++found;
            ms.push_back(msBetween(t0, Clock::now()));
        }
        const Summary s = summarize(ms);
        line(QStringLiteral("a pointer's record%1: %2 (%3 of %4 found)")
                 .arg(kept ? QStringLiteral(", the store kept open") : QString())
                 .arg(describe(s))
                 .arg(found)
                 .arg(pointers));
        std::printf("RESULT bench_nearest_record %lld rows%s: %.1f ms median, %.1f ms max\n",
                    static_cast<long long>(rows), kept ? " kept open" : "", s.median, s.max);
    }
    return 0;
}
