#include "station/waiting_rows.h"

#include <QTimer>

#include "store/record_store.h"

namespace tarnwick {

WaitingRows::WaitingRows(RecordStore& store, std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), store_(store), limit_(limit)
{
    due_ = new QTimer(this);
    due_->setSingleShot(true);
    due_->setTimerType(Qt::PreciseTimer);
    connect(due_, &QTimer::timeout, this, &WaitingRows::follow);
    // Told after every commit and every queued row: a store that was empty for
    // a moment starts the wait again.
    connect(&store_, &RecordStore::pendingChanged, this, &WaitingRows::follow);
    connect(&store_, &RecordStore::resetDone, this, &WaitingRows::follow);
    follow();
}

std::int64_t WaitingRows::shown() const
{
    if (!since_.isValid() || since_.elapsed() < limit_.count())
        return 0;
    return store_.waitingCount();
}

void WaitingRows::follow()
{
    if (store_.waitingCount() == 0) {
        // The timer is left to run out: at the line's rate the store empties
        // at every commit and fills at every frame, and stopping and starting
        // it each time registered a timer a row. Come due for a wait that
        // ended, it finds the store empty or a later wait not yet past its
        // limit, and waits the rest of that one.
        since_.invalidate();
    } else {
        if (!since_.isValid())
            since_.start();
        // Due once the limit is past, so that the count is told without
        // another change; a timer that fired a little early waits the rest.
        const auto left = limit_.count() - since_.elapsed();
        if (left >= 0 && !due_->isActive())
            due_->start(std::chrono::milliseconds(left + 1));
    }
    const bool shownNow = shown() > 0;
    if (shownNow != wasShown_) {
        wasShown_ = shownNow;
        emit changed();
    }
}

} // namespace tarnwick
