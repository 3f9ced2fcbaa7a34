#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <QByteArray>

#include "central_link/pg_link.h"

namespace tarnwick::central {

// This station's row of station_status, rewritten every few seconds while a
// session is open, whether rows go or not, so that a station cut off or
// misconfigured is told from one that is idle.
class HealthReport {
public:
    HealthReport(PgLink& pg, QByteArray station, std::chrono::milliseconds interval,
                 std::chrono::milliseconds replyTimeout);

    // What the row tells of the station besides who and where it is.
    struct Figures {
        QByteArray store;
        std::int64_t held = -1; // rows not yet on the server; -1 unknown
        std::int64_t lastSeq = 0; // the last row the server acknowledged
    };

    // A new session: due at once, written once its server is found to have
    // a station_status (writable()); hasState: with the columns of a clean
    // stop, which a table of an older version lacks.
    void newSession();
    void writable(bool yes, bool hasState)
    {
        writable_ = yes;
        hasState_ = hasState;
    }

    bool due() const { return std::chrono::steady_clock::now() - last_ >= interval_; }
    std::chrono::milliseconds untilDue() const;

    // Writes the row, in a transaction of its own that waits for no standby,
    // with figures asked for only when it is written, and reads the rows'
    // table's files there (tableIdentity(); empty when not read): an idle
    // station learns of a restore in place too. False with out telling why
    // when the session is lost; a refusal (a restore under way that has not
    // given the grants back yet, say) is tried again with the next report.
    bool report(PgLink::Outcome& out, const std::function<Figures()>& figures, QByteArray& table);
    // The last report, telling the row that the station stopped cleanly;
    // timeout bounds each answer.
    void reportStopped(const std::function<Figures()>& figures, std::chrono::milliseconds timeout);

private:
    enum class State {
        Running,
        Stopped
    };
    bool write(PgLink::Outcome& out, const Figures& f, State state, QByteArray* table,
               std::chrono::milliseconds timeout);

    PgLink& pg_;
    QByteArray station_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds replyTimeout_;
    bool writable_ = false;
    bool hasState_ = false;
    std::chrono::steady_clock::time_point last_;
};

} // namespace tarnwick::central
