/*
 * Records timestamped events through a filter on the application object and reports the long gaps
 * between neighbouring entries. Marks share the list with type -1, so they line up with the events
 * around them. The application object must exist before a trace is made and outlive it.
 */
#include "event_trace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaEnum>

namespace bench {

EventTrace* EventTrace::active_ = nullptr;

EventTrace::EventTrace()
{
    active_ = this;
    entries_.reserve(1 << 20);
    QCoreApplication::instance()->installEventFilter(this);
}

EventTrace::~EventTrace()
{
    active_ = nullptr;
    QCoreApplication::instance()->removeEventFilter(this);
}

void EventTrace::mark(const char* what)
{
    // Once the reserved space is full recording stops, so the list never reallocates and adds a
    // stall of its own.
    if (entries_.size() < entries_.capacity())
        entries_.push_back({Clock::now(), -1, what, QString()});
}

bool EventTrace::eventFilter(QObject* watched, QEvent* event)
{
    if (entries_.size() < entries_.capacity())
        entries_.push_back(
            {Clock::now(), int(event->type()), watched->metaObject()->className(), watched->objectName()});
    return false;
}

QStringList EventTrace::slowEventsBetween(Clock::time_point from, Clock::time_point to, double minMs) const
{
    QStringList out;
    const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
    for (std::size_t i = 0; i + 1 < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        // An event before the range counts if its gap reaches in: with from at 10 ms, one at 0
        // whose successor is at 40 is kept.
        if (entries_[i + 1].at < from || e.at > to)
            continue;
        const double took = msBetween(e.at, entries_[i + 1].at);
        if (took < minMs && e.type >= 0)
            continue;
        if (e.type < 0) {
            out << QStringLiteral("  +%1 ms: %2; %3 ms until the next event")
                       .arg(msBetween(from, e.at), 7, 'f', 1)
                       .arg(QString::fromLatin1(e.className))
                       .arg(took, 0, 'f', 1);
            continue;
        }
        const char* name = types.valueToKey(e.type);
        out << QStringLiteral("  +%1 ms: %2 ms until the next event after %3 to %4 \"%5\"")
                   .arg(msBetween(from, e.at), 7, 'f', 1)
                   .arg(took, 6, 'f', 1)
                   .arg(name ? QString::fromLatin1(name) : QString::number(e.type))
                   .arg(QString::fromLatin1(e.className), e.objectName);
    }
    return out;
}

} // namespace bench
