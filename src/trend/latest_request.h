#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <QObject>
#include <QString>
#include <QThread>

namespace tarnwick::trend {

// Requests carried out one after another on a thread of their own, of
// which only the latest counts: one asked for since makes the request under
// way stale, so that it stops early, and its answer, posted back to the
// owner's thread, is dropped there unless its request is still the latest.
// State is touched only on the thread: made on the owner's thread before
// the thread starts, deleted on the thread as it ends.
//
// The owner holds its LatestRequest as its last member: going, it drops
// the request under way and waits for the thread before the rest goes.
template <class State> class LatestRequest {
public:
    template <class... Args>
    LatestRequest(const QString& threadName, Args&&... args) : context_(new Context(std::forward<Args>(args)...))
    {
        context_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_.setObjectName(threadName);
        thread_.start(QThread::LowPriority);
    }

    // A request under way stops within a few thousand rows and is waited for.
    ~LatestRequest()
    {
        drop();
        thread_.quit();
        thread_.wait();
    }

    LatestRequest(const LatestRequest&) = delete;
    LatestRequest& operator=(const LatestRequest&) = delete;

    // A new request: the one under way, and any answer of it, is dropped.
    std::uint64_t next() { return ++generation_; }
    // The request asked for last, without a new one.
    std::uint64_t latest() const { return generation_.load(); }
    void drop() { ++generation_; }
    bool stale(std::uint64_t generation) const { return generation_.load() != generation; }

    // work(State&) on the thread, after the work posted before it.
    template <class Work> void post(Work work)
    {
        QMetaObject::invokeMethod(
            context_, [c = context_, work = std::move(work)]() mutable { work(c->state); }, Qt::QueuedConnection);
    }

    // answer() on owner's thread, if generation is still the latest then;
    // an owner deleted first takes the call with it.
    template <class Answer> void answer(QObject* owner, std::uint64_t generation, Answer answer)
    {
        QMetaObject::invokeMethod(
            owner,
            [this, generation, answer = std::move(answer)]() mutable {
                if (!stale(generation))
                    answer();
            },
            Qt::QueuedConnection);
    }

private:
    struct Context : QObject {
        template <class... Args> explicit Context(Args&&... args) : state(std::forward<Args>(args)...) { }
        State state;
    };

    std::atomic<std::uint64_t> generation_ {0};
    QThread thread_;
    Context* context_; // lives in thread_
};

} // namespace tarnwick::trend
