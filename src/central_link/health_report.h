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
    // a station_status this login may write (writable()).
    void newSession();
    void writable(bool yes) { writable_ = yes; }

    bool due() const { return std::chrono::steady_clock::now() - last_ >= interval_; }
    std::chrono::milliseconds untilDue() const;

    // Writes the row, in a transaction of its own that waits for no standby,
    // with figures asked for only when it is written. False with out telling
    // why when the session is lost; a refusal only ends health for this session.
    bool report(PgLink::Outcome& out, const std::function<Figures()>& figures);

private:
    PgLink& pg_;
    QByteArray station_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds replyTimeout_;
    bool writable_ = false;
    std::chrono::steady_clock::time_point last_;
};

} // namespace tarnwick::central
