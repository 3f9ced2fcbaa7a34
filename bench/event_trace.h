#pragma once

#include <vector>

#include <QObject>
#include <QString>

#include "bench_util.h"

namespace bench {

// Every event the application delivers, with the moment it was delivered,
// so a stall can be pinned on what the event loop was doing: the gap after
// an event is (at most) the time it took to handle.
class EventTrace : public QObject {
public:
    EventTrace();
    ~EventTrace() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A moment of the program's own worth seeing among the events.
    void mark(const char* what);
    static EventTrace* active() { return active_; }

    // The events from `from` to `to` whose handling took at least minMs,
    // and every mark, one a line.
    QStringList slowEventsBetween(Clock::time_point from, Clock::time_point to, double minMs) const;

private:
    struct Entry {
        Clock::time_point at;
        int type;
        const char* className;
        QString objectName;
    };
    std::vector<Entry> entries_;
    static EventTrace* active_;
};

} // namespace bench
