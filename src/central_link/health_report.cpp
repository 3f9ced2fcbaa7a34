#include "central_link/health_report.h"

#include <utility>
#include <vector>

#include <QDateTime>
#include <QSysInfo>
#include <QTimeZone>

#include "central_link/server_session.h"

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
// The same with the station's state: "running" while it runs, "stopped" with
// the server's time of a clean stop; a killed station's row goes on saying
// "running" with an old updated_at.
constexpr const char* kUpsertStationStatusWithState
    = "INSERT INTO station_status (station, store, host, program_version, time_zone, last_contact, rows_waiting, "
      "last_seq, updated_at, state, stopped_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now(), $9, "
      "CASE WHEN $9 = 'stopped' THEN now() END) "
      "ON CONFLICT (station) DO UPDATE SET store = EXCLUDED.store, host = EXCLUDED.host, "
      "program_version = EXCLUDED.program_version, time_zone = EXCLUDED.time_zone, "
      "last_contact = EXCLUDED.last_contact, rows_waiting = EXCLUDED.rows_waiting, last_seq = EXCLUDED.last_seq, "
      "updated_at = EXCLUDED.updated_at, state = EXCLUDED.state, stopped_at = EXCLUDED.stopped_at";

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
    hasState_ = false;
    // A new session says so at once.
    last_ = {};
}

std::chrono::milliseconds HealthReport::untilDue() const
{
    return interval_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_);
}

bool HealthReport::report(PgLink::Outcome& out, const std::function<Figures()>& figures, QByteArray& table)
{
    last_ = std::chrono::steady_clock::now();
    out = fine();
    table.clear();
    if (!writable_ || !pg_.isConnected())
        return true;
    return write(out, figures(), State::Running, &table, replyTimeout_);
}

void HealthReport::reportStopped(const std::function<Figures()>& figures, std::chrono::milliseconds timeout)
{
    if (!writable_ || !hasState_ || !pg_.isConnected())
        return;
    PgLink::Outcome out;
    write(out, figures(), State::Stopped, nullptr, timeout);
}

bool HealthReport::write(PgLink::Outcome& out, const Figures& f, State state, QByteArray* table,
                         std::chrono::milliseconds timeout)
{
    std::vector<QByteArray> values {station_,
                                    f.store,
                                    QSysInfo::machineHostName().toUtf8(),
                                    QByteArray(TARNWICK_PROGRAM_VERSION),
                                    QTimeZone::systemTimeZoneId(),
                                    QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8(),
                                    f.held < 0 ? QByteArray() : QByteArray::number(f.held),
                                    QByteArray::number(f.lastSeq)};
    if (hasState_)
        values.emplace_back(state == State::Stopped ? "stopped" : "running");
    // The row's commit waits for no synchronous standby: health goes on
    // while one is missing, and it is only overwritten a few seconds later.
    out = pg_.exec(QByteArray("BEGIN; SET LOCAL synchronous_commit = local; SELECT ") + tableIdentity(), timeout);
    if (out.ok && table && out.rows.size() == 1 && out.rows[0].size() == 1)
        *table = out.rows[0][0];
    if (out.ok)
        out = pg_.exec(hasState_ ? kUpsertStationStatusWithState : kUpsertStationStatus, timeout, values);
    if (out.ok)
        out = pg_.exec("COMMIT", timeout);
    if (out.ok && out.commandStatus == "COMMIT")
        return true;
    if (out.lost)
        return false;
    // Refused (the table dropped or being restored, a privilege taken): the
    // rows go on, and the next report tries again.
    pg_.exec("ROLLBACK", timeout);
    out = fine();
    return true;
}

} // namespace tarnwick::central
