#include "central_link/health_report.h"

#include <utility>
#include <vector>

#include <QDateTime>
#include <QSysInfo>
#include <QTimeZone>

namespace tarnwick::central {

namespace {

// Any station may write any station's row: the station role needs INSERT,
// UPDATE and SELECT on the table, as it may insert rows under any station's
// name into station_records. The last contact is the station's own clock,
// updated_at the server's, so a station whose clock is off shows it.
constexpr const char* kUpsertStationStatus
    = "INSERT INTO station_status (station, store, host, program_version, time_zone, last_contact, rows_waiting, "
      "last_seq, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now()) "
      "ON CONFLICT (station) DO UPDATE SET store = EXCLUDED.store, host = EXCLUDED.host, "
      "program_version = EXCLUDED.program_version, time_zone = EXCLUDED.time_zone, "
      "last_contact = EXCLUDED.last_contact, rows_waiting = EXCLUDED.rows_waiting, last_seq = EXCLUDED.last_seq, "
      "updated_at = EXCLUDED.updated_at";

PgLink::Outcome fine()
{
    PgLink::Outcome out;
    out.ok = true;
    return out;
}

} // namespace

HealthReport::HealthReport(PgLink& pg, QByteArray station, std::chrono::milliseconds interval,
                           std::chrono::milliseconds replyTimeout)
    : pg_(pg), station_(std::move(station)), interval_(interval), replyTimeout_(replyTimeout)
{
}

void HealthReport::newSession()
{
    writable_ = false;
    // A new session says so at once.
    last_ = {};
}

std::chrono::milliseconds HealthReport::untilDue() const
{
    return interval_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_);
}

bool HealthReport::report(PgLink::Outcome& out, const std::function<Figures()>& figures)
{
    last_ = std::chrono::steady_clock::now();
    out = fine();
    if (!writable_ || !pg_.isConnected())
        return true;
    const Figures f = figures();
    const std::vector<QByteArray> values {station_,
                                          f.store,
                                          QSysInfo::machineHostName().toUtf8(),
                                          QByteArray(TARNWICK_PROGRAM_VERSION),
                                          QTimeZone::systemTimeZoneId(),
                                          QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8(),
                                          f.held < 0 ? QByteArray() : QByteArray::number(f.held),
                                          QByteArray::number(f.lastSeq)};
    // The row's commit waits for no synchronous standby: health goes on
    // while one is missing, and it is only overwritten a few seconds later.
    out = pg_.exec("BEGIN; SET LOCAL synchronous_commit = local", replyTimeout_);
    if (out.ok)
        out = pg_.exec(kUpsertStationStatus, replyTimeout_, values);
    if (out.ok)
        out = pg_.exec("COMMIT", replyTimeout_);
    if (out.ok && out.commandStatus == "COMMIT")
        return true;
    if (out.lost)
        return false;
    // Refused (the table dropped, a privilege taken): the rows go on, and
    // the next session looks again.
    pg_.exec("ROLLBACK", replyTimeout_);
    writable_ = false;
    out = fine();
    return true;
}

} // namespace tarnwick::central
