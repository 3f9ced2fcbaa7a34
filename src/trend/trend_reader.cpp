#include "trend/trend_reader.h"

#include <algorithm>
#include <optional>

namespace tarnwick::trend {

// The reader's side on its thread: the store's connection and the
// reduction so far, touched only there.
class TrendWorker : public QObject {
public:
    explicit TrendWorker(TrendReader* reader) : reader_(reader) { }

    void begin(std::uint64_t generation, const QString& path, const TrendRange& range, int columns)
    {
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
    bool stale(std::uint64_t generation) const { return reader_->generation_.load() != generation; }

    // Queued to the reader's thread; a reader destroyed first takes the
    // call with it, and one that has started over since drops it.
    void send(std::uint64_t generation)
    {
        auto result = std::make_shared<const TrendResult>(reducer_->result());
        TrendReader* reader = reader_;
        QMetaObject::invokeMethod(
            reader,
            [reader, generation, result] {
                if (reader->generation_.load() == generation)
                    emit reader->reduced(result);
            },
            Qt::QueuedConnection);
    }

    void fail(std::uint64_t generation, TrendError::Kind kind, const QString& reason)
    {
        TrendReader* reader = reader_;
        QMetaObject::invokeMethod(
            reader,
            [reader, generation, kind, reason] {
                if (reader->generation_.load() == generation)
                    emit reader->failed(kind, reason);
            },
            Qt::QueuedConnection);
    }

    TrendReader* reader_;
    std::unique_ptr<TrendSource> source_;
    std::unique_ptr<TrendReducer> reducer_;
};

TrendReader::TrendReader(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<std::shared_ptr<const TrendResult>>();
    worker_ = new TrendWorker(this);
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.setObjectName(QStringLiteral("trend reader"));
    thread_.start(QThread::LowPriority);
    extendTimer_.setSingleShot(true);
    extendTimer_.setInterval(kExtendIntervalMs);
    connect(&extendTimer_, &QTimer::timeout, this, [this] {
        if (extendPending_) {
            extendPending_ = false;
            postExtend();
        }
    });
}

TrendReader::~TrendReader()
{
    // The worker's read stops within a few thousand rows; the worker, with
    // its connection, is deleted on its thread as the thread ends.
    ++generation_;
    thread_.quit();
    thread_.wait();
}

void TrendReader::start(const QString& path, const TrendRange& range, int columns)
{
    const std::uint64_t generation = ++generation_;
    started_ = true;
    extendPending_ = false;
    extendTimer_.stop();
    QMetaObject::invokeMethod(
        worker_, [w = worker_, generation, path, range, columns] { w->begin(generation, path, range, columns); },
        Qt::QueuedConnection);
}

void TrendReader::extend()
{
    if (!started_)
        return;
    if (extendTimer_.isActive()) {
        extendPending_ = true;
        return;
    }
    postExtend();
}

void TrendReader::postExtend()
{
    const std::uint64_t generation = generation_.load();
    QMetaObject::invokeMethod(
        worker_, [w = worker_, generation] { w->extend(generation); }, Qt::QueuedConnection);
    extendTimer_.start();
}

void TrendReader::stop()
{
    ++generation_;
    started_ = false;
    extendPending_ = false;
    extendTimer_.stop();
    QMetaObject::invokeMethod(
        worker_, [w = worker_] { w->end(); }, Qt::QueuedConnection);
}

} // namespace tarnwick::trend
