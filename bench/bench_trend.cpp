// The trend's reduction: a store's rows into the buckets of a plot so many
// pixel columns wide, in one pass by rowid with the time text parsed in
// C++ (no summary beside the records). Timed on the calling thread
// (TrendSource into a TrendReducer) and through the reader's own thread
// from start() to the result's arrival, for all records, for the last hour
// of the data, and for the rows of one second of the line added later
// (extend). Memory: the process's peak resident memory over a reduction,
// from a peak reset just before it. Targets: all records of 1,000,000 rows
// well under 300 ms, of 10,000,000 within 1 s, under 30 MB for any range.

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "db/sqlite_db.h"
#include "trend/trend_reader.h"
#include "trend/trend_reducer.h"
#include "trend/trend_source.h"

#include "bench_util.h"

using namespace bench;
using namespace tarnwick::trend;

namespace {

// Resets VmHWM to the resident memory now (Linux: "5" to clear_refs).
bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

struct Run {
    double ms = 0;
    double peakMiB = 0; // over resident memory before the run
    TrendResult result;
};

Run reduced(const QString& path, const TrendRange& range, int columns, int threads)
{
    Run run;
    const double before = residentMiB();
    const bool reset = resetPeak();
    const auto t0 = Clock::now();
    run.result = reduceStore(path, range, columns, threads).result();
    run.ms = msBetween(t0, Clock::now());
    run.peakMiB = reset ? peakResidentMiB() - before : -1;
    return run;
}

double throughReader(TrendReader& reader, const QString& path, const TrendRange& range, int columns,
                     std::shared_ptr<const TrendResult>* out)
{
    QEventLoop loop;
    std::shared_ptr<const TrendResult> got;
    const auto c1 = QObject::connect(&reader, &TrendReader::reduced, &loop, [&](auto result) {
        got = result;
        loop.quit();
    });
    const auto c2 = QObject::connect(&reader, &TrendReader::failed, &loop, [&](auto, const QString& reason) {
        line(QStringLiteral("read failed: %1").arg(reason));
        loop.quit();
    });
    const auto t0 = Clock::now();
    reader.start(path, range, columns);
    loop.exec();
    const double ms = msBetween(t0, Clock::now());
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    if (out)
        *out = got;
    return ms;
}

QString describeResult(const TrendResult& r)
{
    return QStringLiteral("%1 rows, %2 buckets of %3 s, %4 FAIL (%5), %6 hours, %7 bad times")
        .arg(r.rows)
        .arg(r.buckets.size())
        .arg(r.width)
        .arg(r.failRows)
        .arg(r.marksComplete ? QStringLiteral("all marked") : QStringLiteral("a band"))
        .arg(r.hours.size())
        .arg(r.invalidTimes);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options(argc, argv, {"rows", "columns", "rounds", "threads", "dir"});
    QCoreApplication app(argc, argv);
    const auto rows = std::int64_t(options.number("rows", 1000000));
    const int columns = int(options.number("columns", 1500));
    const int rounds = int(options.number("rounds", 5));
    const int threads = int(options.number("threads", TrendReader::kMostReadThreads));
    const QString base = workBase(options);

    heading(QStringLiteral("trend: %1 rows into %2 columns, %3 rounds, reduceStore in up to %4 parts")
                .arg(rows)
                .arg(columns)
                .arg(rounds)
                .arg(threads));
    line(machineLine());
    const QString source = templateStore(base, rows);
    const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-trend"));
    const QString path = QDir(dir).filePath(QStringLiteral("record.db"));
    copyStore(source, path);

    // The first pass reads the file from the disk or the page cache as it
    // comes; the rounds after it, from the page cache.
    std::vector<double> all, allPeak, hour, reader, extend;
    TrendResult whole;
    for (int i = 0; i < rounds; ++i) {
        Run run = reduced(path, TrendRange {}, columns, threads);
        all.push_back(run.ms);
        allPeak.push_back(run.peakMiB);
        if (i == 0) {
            whole = run.result;
            line(QStringLiteral("all records: %1").arg(describeResult(whole)));
        }
    }
    const TrendRange lastHour {*whole.latest - 3599, *whole.latest};
    for (int i = 0; i < rounds; ++i) {
        Run run = reduced(path, lastHour, columns, threads);
        hour.push_back(run.ms);
        allPeak.push_back(run.peakMiB);
        if (i == 0)
            line(QStringLiteral("the last hour: %1").arg(describeResult(run.result)));
    }

    TrendReader trendReader;
    for (int i = 0; i < rounds; ++i)
        reader.push_back(throughReader(trendReader, path, TrendRange {}, columns, nullptr));

    // One second of the line, 146 rows, committed after the first read.
    {
        tarnwick::sqlite::Db db = tarnwick::sqlite::Db::open(path, tarnwick::sqlite::Db::Mode::ReadWrite);
        TrendSource liveSource(path);
        TrendReducer reducer(TrendRange {}, columns);
        const std::int64_t last = liveSource.feed(reducer, 0);
        for (int i = 0; i < rounds; ++i) {
            db.exec("BEGIN");
            tarnwick::sqlite::Stmt insert(db,
                                          QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, "
                                                         "result, reading4) VALUES ('20240102000000', 1, 0.1, 2, "
                                                         "'FAIL', 4)"));
            for (int n = 0; n < 146; ++n) {
                insert.step();
                insert.reset();
            }
            db.exec("COMMIT");
            const auto t0 = Clock::now();
            const std::int64_t now = liveSource.feed(reducer, reducer.result().lastRowid);
            const TrendResult copy = reducer.result(); // what the reader sends
            extend.push_back(msBetween(t0, Clock::now()));
            if (now != last + 146 * (i + 1))
                line(QStringLiteral("extend read %1 rows, not 146").arg(now - last - 146 * i));
        }
    }

    const Summary a = summarize(all), h = summarize(hour), r = summarize(reader), e = summarize(extend);
    const double peak = summarize(allPeak).max;
    line(QStringLiteral("all records, reduceStore:           %1").arg(describe(a)));
    line(QStringLiteral("the last hour, reduceStore:         %1").arg(describe(h)));
    line(QStringLiteral("all records, start() to reduced():  %1").arg(describe(r)));
    line(QStringLiteral("146 rows added, extend and copy:    %1").arg(describe(e)));
    line(QStringLiteral("peak memory over a reduction:       %1 MiB").arg(peak, 0, 'f', 1));
    const double target = rows >= 10000000 ? 1000 : 300;
    std::printf("RESULT bench_trend %lld rows: all records %.0f ms median (%.0f ms first), through the reader "
                "%.0f ms, extend %.2f ms, peak %.1f MiB: %s\n",
                static_cast<long long>(rows), a.median, all.front(), r.median, e.median, peak,
                r.median <= target && a.max <= target && peak < 30 ? "within target" : "OVER TARGET");
    return 0;
}
