/*
 * Reads a store on a worker thread and hands each result to the reader's thread as a signal. start
 * takes a new generation and posts begin, which builds the reduction; extend posts further reads
 * under that same generation, spaced by a timer. stop makes the generation stale and posts end,
 * which closes the store. Posted work runs in order, so an extend finds what the begin before it
 * left.
 */
#include "trend/trend_reader.h"

#include <algorithm>
#include <optional>

namespace tarnwick::trend {

// The reader's side on its thread: the store's connection and the
// reduction so far, touched only there.
class TrendWorker {
public:
    explicit TrendWorker(TrendReader* reader) : reader_(reader) { }

    void begin(std::uint64_t generation, const QString& path, const TrendRange& range, int columns)
    {
        // Cleared before the stale check, so that even a superseded begin lets go of the old
        // connection and reduction.
        source_.reset();
        reducer_.reset();
        if (stale(generation))
            return;
        try {
            const int threads = std::clamp(QThread::idealThreadCount(), 1, TrendReader::kMostReadThreads);
            reducer_ = std::make_unique<TrendReducer>(
                reduceStore(path, range, columns, threads, [this, generation] { return stale(generation); }));
            source_ = std::make_unique<TrendSource>(path);
        } catch (const TrendError& e) {
            // extend tests only reducer_ before it uses source_, so the two are set and cleared
            // together.
            source_.reset();
            reducer_.reset();
            fail(generation, e.kind(), e.reason());
            return;
        }
        if (!stale(generation))
            send(generation);
    }

    void extend(std::uint64_t generation)
    {
        if (stale(generation) || !reducer_)
            return;
        const std::int64_t before = reducer_->result().lastRowid;
        std::int64_t last = before;
        try {
            last = source_->feed(*reducer_, before, [this, generation] { return stale(generation); });
        } catch (const TrendError& e) {
            // Unlike in begin, the connection and reduction stay, so a later extend can try again.
            fail(generation, e.kind(), e.reason());
            return;
        }
        if (last != before && !stale(generation))
            send(generation);
    }

    void end()
    {
        source_.reset();
        reducer_.reset();
    }

private:
    bool stale(std::uint64_t generation) const { return reader_->reads_.stale(generation); }

    void send(std::uint64_t generation)
    {
        // A copy, because the reducer goes on growing here while the receivers read the result on
        // their thread.
        auto result = std::make_shared<const TrendResult>(reducer_->result());
        reader_->reads_.answer(reader_, generation, [reader = reader_, result] { emit reader->reduced(result); });
    }

    void fail(std::uint64_t generation, TrendError::Kind kind, const QString& reason)
    {
        reader_->reads_.answer(reader_, generation,
                               [reader = reader_, kind, reason] { emit reader->failed(kind, reason); });
    }

    TrendReader* reader_;
    std::unique_ptr<TrendSource> source_;
    std::unique_ptr<TrendReducer> reducer_;
};

TrendReader::TrendReader(QObject* parent) : QObject(parent), reads_(QStringLiteral("trend reader"), this)
{
    qRegisterMetaType<std::shared_ptr<const TrendResult>>();
    extendTimer_.setSingleShot(true);
    extendTimer_.setInterval(kExtendIntervalMs);
    connect(&extendTimer_, &QTimer::timeout, this, [this] {
        if (extendPending_) {
            extendPending_ = false;
            postExtend();
        }
    });
}

// The worker's read stops within a few thousand rows; the worker, with its
// connection, is deleted on its thread as the thread ends (reads_).
TrendReader::~TrendReader() = default;

void TrendReader::start(const QString& path, const TrendRange& range, int columns)
{
    const std::uint64_t generation = reads_.next();
    started_ = true;
    extendPending_ = false;
    extendTimer_.stop();
    reads_.post([generation, path, range, columns](TrendWorker& w) { w.begin(generation, path, range, columns); });
}

void TrendReader::extend()
{
    if (!started_)
        return;
    // Calls at 0, 100 and 200 ms give one read at once and one more when the timer ends at 250.
    if (extendTimer_.isActive()) {
        extendPending_ = true;
        return;
    }
    postExtend();
}

void TrendReader::postExtend()
{
    // The latest generation, not a new one, which would make a begin still under way stale and
    // lose its result.
    const std::uint64_t generation = reads_.latest();
    reads_.post([generation](TrendWorker& w) { w.extend(generation); });
    extendTimer_.start();
}

void TrendReader::stop()
{
    // Dropped before end is posted, so that a read under way stops early instead of holding up the
    // closing.
    reads_.drop();
    started_ = false;
    extendPending_ = false;
    extendTimer_.stop();
    reads_.post([](TrendWorker& w) { w.end(); });
}

} // namespace tarnwick::trend
