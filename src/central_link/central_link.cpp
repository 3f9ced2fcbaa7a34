#include "central_link/central_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QSysInfo>
#include <QTimeZone>

#include "central_link/outbox.h"
#include "central_link/pg_link.h"
#include "central_link/row_encoding.h"
#include "central_link/server_schema.h"
#include "db/sqlite_db.h"
#include "record/record_layout.h"

namespace tarnwick::central {

namespace {

// The server's tables as the program makes them where they are missing.
// station_records holds every row once; station_status one row a station,
// which the station rewrites every few seconds while it runs, connected
// and idle or sending, so that one cut off or misconfigured is told from
// one that is idle.
constexpr const char* kCreateTable
    = "CREATE TABLE IF NOT EXISTS station_records ("
      "station text, store uuid, seq bigint, time timestamp, time_text text, "
      "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
      "recorded_at timestamptz, "
      "received_at timestamptz default now(), "
      "primary key (station, store, seq))";
constexpr const char* kCreateStationStatus
    = "CREATE TABLE IF NOT EXISTS station_status ("
      "station text primary key, store uuid, host text, program_version text, time_zone text, "
      "last_contact timestamptz, rows_waiting bigint, last_seq bigint, updated_at timestamptz)";
// Both under one lock: stations that start together would otherwise race to
// create them, and all but one fail on the catalogue's unique index.
constexpr const char* kCreateLock = "SELECT pg_advisory_xact_lock(hashtext('tarnwick station_records'))";

// Rows of a batch land here first; one INSERT ... SELECT moves them on.
constexpr const char* kCreateIncoming
    = "CREATE TEMP TABLE IF NOT EXISTS tarnwick_incoming ("
      "station text, store uuid, seq bigint, time timestamp, time_text text, "
      "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
      "recorded_at timestamptz) "
      "ON COMMIT DELETE ROWS";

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

// The session's name in pg_stat_activity: the program's prefix, then the
// station. The server would turn every byte outside printable ASCII into '?'
// and cut the name at 63 bytes; done here a character at a time instead, so
// one character shows as one '?'.
QByteArray applicationName(const QString& station)
{
    QByteArray name = "tarnwick:";
    for (const char32_t c : station.toUcs4())
        name += c >= 0x20 && c < 0x7f ? char(c) : '?';
    return name.left(63);
}

// The user's connection setting, with what keeps a dead connection from
// holding the thread where the user has not said otherwise.
std::vector<std::pair<QByteArray, QByteArray>> connectionParams(const QString& conninfo, const QString& station,
                                                                std::chrono::milliseconds timeout)
{
    std::vector<std::pair<QByteArray, QByteArray>> params;
    char* error = nullptr;
    const QByteArray text = conninfo.toUtf8();
    PQconninfoOption* options = PQconninfoParse(text.constData(), &error);
    PQfreemem(error);
    if (options) {
        for (PQconninfoOption* o = options; o->keyword; ++o)
            if (o->val)
                params.emplace_back(o->keyword, o->val);
        PQconninfoFree(options);
    }
    auto setDefault = [&params](const char* key, const QByteArray& value) {
        for (const auto& p : params)
            if (p.first == key)
                return;
        params.emplace_back(key, value);
    };
    setDefault("application_name", applicationName(station));
    setDefault("connect_timeout", QByteArray::number(std::max<long long>(2, timeout.count() / 1000)));
    setDefault("keepalives", "1");
    setDefault("keepalives_idle", "10");
    setDefault("keepalives_interval", "5");
    setDefault("keepalives_count", "3");
    setDefault("tcp_user_timeout", QByteArray::number(qint64(timeout.count())));
    return params;
}

// One write transaction of the forwarder's, counted from before it asks for
// the write lock until after it let go of it.
class Writing {
public:
    explicit Writing(SiblingWrites* writes) : writes_(writes) { writes_->turns.fetch_add(1); }
    ~Writing() { writes_->turns.fetch_add(1); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

private:
    SiblingWrites* writes_;
};

// The server's own faults that clear by themselves, or by the DBA's hand, while
// the rows wait: they are retried as often as an unreachable server, in plain
// words. Privileges and constraints are the engineer's to mend and wait longer.
// Which one it is goes with the words, for the status line's short phrase.
struct Outage {
    ServerCondition cause = ServerCondition::Off;
    QString reason; // empty: no outage
};

Outage outageReason(const PgLink::Outcome& out, const QString& conninfo)
{
    if (out.sqlstate == "3D000")
        return {ServerCondition::NoDatabase,
                QCoreApplication::translate("CentralLink",
                                            "the database is missing on the server (dropped, or being restored?): %1")
                    .arg(out.error)};
    if (out.sqlstate == "42P01")
        return {ServerCondition::NoTable,
                QCoreApplication::translate("CentralLink",
                                            "table station_records is missing on the server (being restored?)")};
    if (out.sqlstate == "25006") {
        if (conninfo.contains(QLatin1String("target_session_attrs")))
            return {ServerCondition::ReadOnly,
                    QCoreApplication::translate("CentralLink",
                                                "server is read-only (a standby, or default_transaction_read_only)")};
        return {ServerCondition::ReadOnly,
                QCoreApplication::translate("CentralLink",
                                            "server is a read-only standby: add target_session_attrs=read-write")};
    }
    if (out.sqlstate == "53100")
        return {ServerCondition::DiskFull,
                QCoreApplication::translate("CentralLink", "the server's disk is full: %1").arg(out.error)};
    return {};
}

} // namespace

class CentralLink::Worker {
public:
    Worker(CentralLink* owner, CentralConfig config, QString storePath, ForwarderOptions options, SiblingWrites* writes)
        : owner_(owner), config_(std::move(config)), storePath_(std::move(storePath)), options_(options),
          writes_(writes), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pg_(stopFd_)
    {
        thread_ = std::thread([this] { run(); });
    }

    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        cv_.notify_all();
        thread_.join();
        ::close(stopFd_);
    }

    void wake()
    {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }

private:
    void run();
    bool connectAndPrepare();
    bool prepareOn(const std::vector<std::pair<QByteArray, QByteArray>>& params);
    // Refuses an old primary back after a failover (out tells why); a new
    // server is remembered.
    bool checkServerIdentity(PgLink::Outcome& out);
    // Compares what the server holds of this store with what it has
    // acknowledged; fills lost_. False with out telling why when the server
    // could not be asked.
    bool checkLost(PgLink::Outcome& out);
    // Fails the session as the server's answer says: an outage (the one
    // given, or the one out's SQLSTATE names), a lost connection or a refusal.
    void failSession(const PgLink::Outcome& out, Outage outage = {});
    // Which of the columns and tables the program adds over time the
    // server's have: a table made by an older version keeps working. A
    // station_status missing beside an older table is made when this login
    // may; otherwise health is not written this session. False with out
    // telling why when the server could not be asked.
    bool lookAtServerTables(PgLink::Outcome& out);
    // Writes this station's row of station_status, in a transaction of its
    // own that waits for no standby. False with out telling why when the
    // session is lost; a refusal only ends health for this session.
    bool reportHealth(PgLink::Outcome& out);
    // Waits for duration. A wake (new rows) ends it early (EndOnWake),
    // refreshes the count of waiting rows (CountOnWake) or waits for the
    // next round (IgnoreWake). False once stopping.
    enum class OnWake {
        EndOnWake,
        CountOnWake,
        IgnoreWake
    };
    bool pause(std::chrono::milliseconds duration, OnWake onWake);
    // pause() in steps, writing health between them while the session is
    // open (a wake does not end it); false once stopping.
    bool rest(std::chrono::milliseconds duration, OnWake onWake);
    bool stopping()
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }
    void recount();
    // Deletes the rows the server has committed from the outbox.
    void dropAcked();
    void publish();
    void setState(ServerState state, const QString& reason = QString(), ServerCondition cause = ServerCondition::Off)
    {
        status_.state = state;
        status_.reason = reason;
        status_.cause = cause;
        publish();
    }

    CentralLink* owner_;
    CentralConfig config_;
    QString storePath_;
    ForwarderOptions options_;
    SiblingWrites* writes_;
    int stopFd_;
    PgLink pg_;
    sqlite::Db db_;
    CentralStatus status_;
    CentralStatus published_;
    // Rows up to acked_ are on the server; those up to confirmed_ also on
    // its synchronous standby, if it has one (a commit whose wait for it was
    // cancelled is only on the server), and may leave the outbox; those up
    // to dropped_ have. Deleting them once a second rather than after every
    // batch spares the station's disk; after a crash the rest only go again.
    QByteArray store_;
    std::int64_t acked_ = 0;
    std::int64_t confirmed_ = 0;
    std::int64_t dropped_ = 0;
    // The last row of a commit left unconfirmed; 0 when none is. Sending
    // such rows again confirms nothing (the server has them, so nothing is
    // written and nothing waits for the standby); a later commit of new rows
    // confirms them all.
    std::int64_t pendingUpTo_ = 0;
    // Stretches of seqs (from, to) the server acknowledged once and has
    // lost, oldest first, still to be sent again from "data", each under the
    // identity its rows went under (a copy put back has rows from before
    // its own).
    struct Stretch {
        QByteArray store;
        std::int64_t from = 0;
        std::int64_t to = 0;
    };
    std::vector<Stretch> lost_;
    std::chrono::steady_clock::time_point lastCheck_;
    // The rows' table as this session found it: a restore that replaces it
    // beside the session (pg_restore --clean) makes another, which may lack
    // rows; the check then comes with the next quiet moment, not minutes later.
    QByteArray tableOid_;
    bool checkNow_ = false;
    bool oldPrimary_ = false;
    // synchronous_commit as the server sets it for this login.
    QByteArray syncCommit_ = "on";
    // What this session's server has: recorded_at in station_records, and
    // a station_status this login may write.
    bool serverHasRecordedAt_ = false;
    bool health_ = false;
    std::chrono::steady_clock::time_point lastHealth_;
    std::chrono::steady_clock::time_point lastDrop_;
    bool havePublished_ = false;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread thread_;
};

void CentralLink::Worker::publish()
{
    if (havePublished_ && status_ == published_)
        return;
    published_ = status_;
    havePublished_ = true;
    const CentralStatus s = status_;
    CentralLink* owner = owner_;
    QMetaObject::invokeMethod(
        owner, [owner, s] { owner->publish(s); }, Qt::QueuedConnection);
}

void CentralLink::Worker::recount()
{
    try {
        status_.waiting = outboxCount(db_, acked_);
    } catch (const sqlite::Error&) {
        // The file is busy or gone for a moment; the last count stands.
    }
}

void CentralLink::Worker::dropAcked()
{
    // In short transactions with a breath between them: the window's commits
    // wait while one holds the write lock, so each must stay short even when
    // a whole outage's rows have just reached the server.
    constexpr std::int64_t kRowsPerDelete = 1000;
    while (dropped_ < confirmed_ && !stopping()) {
        const std::int64_t upTo = std::min(confirmed_, dropped_ + kRowsPerDelete);
        try {
            const Writing writing(writes_);
            removeForwarded(db_, upTo);
            dropped_ = upTo;
        } catch (const sqlite::Error&) {
            // Tried again with the next batch; meanwhile they are only skipped.
            break;
        }
        if (dropped_ < confirmed_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lastDrop_ = std::chrono::steady_clock::now();
}

bool CentralLink::Worker::pause(std::chrono::milliseconds duration, OnWake onWake)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_)
            return false;
        // A wake ignored now still counts: the next look at the outbox comes anyway.
        if (woken_ && onWake != OnWake::IgnoreWake) {
            woken_ = false;
            if (onWake == OnWake::EndOnWake)
                return true;
            lock.unlock();
            recount();
            publish();
            lock.lock();
            continue;
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout)
            return !stopping_;
    }
}

bool CentralLink::Worker::connectAndPrepare()
{
    const auto params = connectionParams(config_.conninfo, config_.station, options_.replyTimeout);
    if (prepareOn(params))
        return true;
    // libpq's host list stops at the first host that takes writes; when that
    // is an old primary, the others are tried in turn.
    if (!oldPrimary_)
        return false;
    QList<QByteArray> hosts, ports, addrs;
    for (const auto& [key, value] : params) {
        if (key == "host")
            hosts = value.split(',');
        else if (key == "port")
            ports = value.split(',');
        else if (key == "hostaddr")
            addrs = value.split(',');
    }
    const CentralStatus refused = status_;
    for (qsizetype i = 0; hosts.size() > 1 && i < hosts.size() && !stopping(); ++i) {
        auto one = params;
        for (auto& [key, value] : one) {
            if (key == "host")
                value = hosts.at(i);
            else if (key == "port" && ports.size() == hosts.size())
                value = ports.at(i);
            else if (key == "hostaddr" && addrs.size() == hosts.size())
                value = addrs.at(i);
        }
        if (prepareOn(one))
            return true;
    }
    if (!stopping()) {
        status_ = refused;
        publish();
    }
    return false;
}

bool CentralLink::Worker::checkServerIdentity(PgLink::Outcome& out)
{
    // The timeline from the WAL file name: the control file's lags behind a
    // promotion by seconds. A standby (read-only) has none of its own here
    // and is refused its writes anyway.
    out = pg_.exec(
        "SELECT system_identifier::text, CASE WHEN pg_is_in_recovery() THEN 0 ELSE "
        "('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int END FROM pg_control_system()",
        options_.replyTimeout);
    if (!out.ok || out.rows.size() != 1)
        return out.ok;
    ServerIdentity server;
    server.systemId = QString::fromUtf8(out.rows[0].at(0));
    server.timeline = out.rows[0].at(1).toLongLong();
    if (server.timeline == 0)
        return true;
    try {
        const ServerIdentity known = rememberedServer(db_);
        if (known.systemId == server.systemId && server.timeline < known.timeline) {
            oldPrimary_ = true;
            out.ok = false;
            out.error
                = QCoreApplication::translate("CentralLink",
                                              "this server is an old primary (timeline %1; rows were last written on "
                                              "timeline %2 of the same cluster, after a failover): not written to")
                      .arg(server.timeline)
                      .arg(known.timeline);
            return false;
        }
        if (known.systemId != server.systemId || known.timeline != server.timeline) {
            // A new server (or a migration) is taken; what it lacks is found below.
            const Writing writing(writes_);
            rememberServer(db_, server);
        }
    } catch (const sqlite::Error&) {
        // Noted with the next session; the server is taken meanwhile.
    }
    return true;
}

bool CentralLink::Worker::prepareOn(const std::vector<std::pair<QByteArray, QByteArray>>& params)
{
    oldPrimary_ = false;
    serverHasRecordedAt_ = false;
    health_ = false;
    // A new session says so at once.
    lastHealth_ = {};
    // What a standby has not confirmed goes again, to whichever server this is.
    acked_ = confirmed_;
    status_.unconfirmed = 0;
    PgLink::Outcome out = pg_.connect(params, options_.replyTimeout);
    if (!out.ok) {
        if (!out.stopped)
            failSession(out);
        return false;
    }
    const QByteArray timeouts
        = "SET statement_timeout = " + QByteArray::number(qint64(options_.statementTimeout.count()))
        + "; SET idle_in_transaction_session_timeout = " + QByteArray::number(qint64(options_.replyTimeout.count()));
    out = pg_.exec(timeouts, options_.replyTimeout);
    // The session's own commits (its setup, and the removal of its temporary
    // table when it ends, even one whose client has gone) need no standby:
    // with a synchronous one missing they would wait for good, and every
    // session ended would stay on the server. Batches commit as the server
    // is set up for.
    if (out.ok)
        out = pg_.exec("SELECT current_setting('synchronous_commit')", options_.replyTimeout);
    if (out.ok && out.rows.size() == 1) {
        syncCommit_ = out.rows[0].at(0);
        out = pg_.exec("SELECT set_config('synchronous_commit', 'local', false) WHERE $1 <> 'off'",
                       options_.replyTimeout, {syncCommit_});
    }
    if (out.ok)
        checkServerIdentity(out);
    // A user who may not create tables can still use one made for him, so
    // the table is only created when it is missing.
    if (out.ok)
        out = pg_.exec("SELECT to_regclass('station_records') IS NOT NULL", options_.replyTimeout);
    bool mayNotCreate = false;
    if (out.ok && !(out.rows.size() == 1 && out.rows[0].size() == 1 && out.rows[0][0] == "t")) {
        // Stations that start together would otherwise race to create it,
        // and all but one fail on the catalogue's unique index.
        // The indexes and views come with the table, never later: on a
        // table that holds rows, building an index would hold every
        // station's inserts (the owner builds them CONCURRENTLY instead).
        out = pg_.exec(QByteArray("BEGIN; ") + kCreateLock + "; " + kCreateTable + ";\n" + schemaMadeWithTable()
                           + kCreateStationStatus + "; COMMIT",
                       options_.replyTimeout);
        if (!out.ok && !out.lost) {
            pg_.exec("ROLLBACK", options_.replyTimeout);
            // Gone with a restore, say, and this login may not make it again:
            // it comes back with the DBA's restore, not with the engineer's grant.
            if (out.sqlstate == "42501")
                mayNotCreate = true;
        }
    }
    if (out.ok)
        out = pg_.exec(kCreateIncoming, options_.replyTimeout);
    if (out.ok)
        lookAtServerTables(out);
    // A copy of an older record.db (a backup put back) carries the identity
    // of the file it was copied from and numbers its new rows as that file
    // once did: the server would take them for rows it holds and drop them.
    // The true file gave each number the server holds to the row the server
    // has; a copy went its own way from some number on, and every row after
    // that is another too, or has numbers still to hand out that the server
    // holds already. Such a file becomes a store of its own from the first
    // row that is not the server's; the rows before it are the server's own.
    if (out.ok)
        out = pg_.exec("SELECT coalesce(max(seq), 0) FROM station_records WHERE station = $1 AND store = $2",
                       options_.replyTimeout, {config_.station.toUtf8(), store_});
    if (out.ok && out.rows.size() == 1) {
        const std::int64_t serverMax = out.rows[0].at(0).toLongLong();
        try {
            const std::int64_t next = nextSeq(db_);
            // Rows past acked_ are all still in the outbox.
            auto differs = [&](std::int64_t seq) {
                const std::vector<OutboxRow> mine = readOutbox(db_, seq - 1, 1);
                out = pg_.exec(
                    "SELECT time_text, reading0 FROM station_records WHERE station = $1 AND store = $2 AND seq = $3",
                    options_.replyTimeout, {config_.station.toUtf8(), store_, QByteArray::number(seq)});
                return out.ok && out.rows.size() == 1
                    && (mine.empty() || mine[0].seq != seq
                        || out.rows[0].at(0) != mine[0][record::FieldTime].toString().toUtf8()
                        || out.rows[0].at(1) != mine[0][record::FieldReading0].toString().toUtf8());
            };
            const std::int64_t both = std::min(serverMax, next - 1);
            // The first of the copy's own rows: after one the server has, at one it has another.
            std::int64_t own = both + 1;
            if (both > acked_ && differs(both)) {
                own = both;
                std::int64_t same = acked_;
                while (out.ok && own - same > 1) {
                    const std::int64_t mid = same + (own - same) / 2;
                    if (differs(mid))
                        own = mid;
                    else
                        same = mid;
                }
            }
            if (out.ok && (own <= both || serverMax >= next)) {
                const Writing writing(writes_);
                store_ = renewIdentity(db_, own).toUtf8();
                acked_ = confirmed_ = std::max(acked_, own - 1);
            }
        } catch (const sqlite::Error& e) {
            pg_.close();
            setState(ServerState::Unreachable, e.message());
            return false;
        }
    }
    // Rows whose commit was left unconfirmed: on this server still, they
    // need not go again (sending them would write nothing new, yet wait
    // for the standby all the same); missing (another server now), they do.
    if (out.ok && pendingUpTo_ > acked_) {
        out = pg_.exec(
            "SELECT count(*) FROM station_records WHERE station = $1 AND store = $2 AND seq > $3 AND seq <= $4",
            options_.replyTimeout,
            {config_.station.toUtf8(), store_, QByteArray::number(acked_), QByteArray::number(pendingUpTo_)});
        if (out.ok && out.rows.size() == 1 && out.rows[0].at(0).toLongLong() == pendingUpTo_ - acked_)
            acked_ = pendingUpTo_;
        status_.unconfirmed = acked_ - confirmed_;
    }
    if (out.ok)
        checkLost(out);
    if (out.ok)
        return true;
    if (out.stopped)
        return false;
    if (mayNotCreate)
        failSession(out,
                    {ServerCondition::NoTable,
                     QCoreApplication::translate("CentralLink",
                                                 "table station_records is missing on the "
                                                 "server and this login may not create it (being restored?)")});
    else
        failSession(out);
    return false;
}

bool CentralLink::Worker::checkLost(PgLink::Outcome& out)
{
    lastCheck_ = std::chrono::steady_clock::now();
    checkNow_ = false;
    std::int64_t first = 0;
    std::vector<EarlierRuns> earlier;
    try {
        first = firstSeq(db_);
        earlier = earlierIdentities(db_);
    } catch (const sqlite::Error&) {
        return true; // looked at again with the next check
    }
    const QByteArray station = config_.station.toUtf8();
    std::vector<Stretch> lost;
    std::int64_t lostCount = 0;
    // The stretches of store's seqs from `from` to upTo the server lacks.
    auto findGaps = [&](const QByteArray& store, std::int64_t from, std::int64_t upTo) {
        if (upTo < from)
            return true;
        out = pg_.exec(
            "SELECT count(*) FROM station_records WHERE station = $1 AND store = $2 AND seq BETWEEN $3 AND $4",
            options_.replyTimeout, {station, store, QByteArray::number(from), QByteArray::number(upTo)});
        if (!out.ok || out.rows.size() != 1)
            return false;
        if (out.rows[0].at(0).toLongLong() >= upTo - from + 1)
            return true;
        // The gaps, a stretch of the key at a time, so no answer grows with the store.
        constexpr std::int64_t kStretch = 100000;
        for (std::int64_t lo = from; lo <= upTo; lo += kStretch) {
            const std::int64_t hi = std::min(upTo, lo + kStretch - 1);
            out = pg_.exec(
                "SELECT gap_from, gap_to FROM (SELECT coalesce(lag(seq) OVER (ORDER BY seq), $3::bigint - 1) + "
                "1 AS gap_from, "
                "seq - 1 AS gap_to FROM (SELECT seq FROM station_records WHERE station = $1 AND store = $2 "
                "AND seq BETWEEN $3::bigint AND $4::bigint UNION ALL SELECT $4::bigint + 1) s) g "
                "WHERE gap_from <= gap_to ORDER BY gap_from",
                options_.replyTimeout, {station, store, QByteArray::number(lo), QByteArray::number(hi)});
            if (!out.ok)
                return false;
            for (const auto& row : out.rows) {
                lost.push_back({store, row.at(0).toLongLong(), row.at(1).toLongLong()});
                lostCount += lost.back().to - lost.back().from + 1;
            }
        }
        return true;
    };
    // Rows kept from before the present identity were all on the server
    // when it was taken.
    for (const EarlierRuns& runs : earlier)
        if (!findGaps(runs.store.toUtf8(), runs.firstSeq, runs.lastSeq))
            return false;
    // Everything up to confirmed_ was acknowledged, and none of it may have left.
    if (!findGaps(store_, first, confirmed_))
        return false;
    lost_ = std::move(lost);
    status_.lost = lostCount;
    // Sending them is what comes next, whatever the session's start said.
    if (status_.lost > 0) {
        status_.state = ServerState::Sending;
        status_.reason.clear();
        status_.cause = ServerCondition::Off;
    }
    publish();
    return true;
}

void CentralLink::Worker::failSession(const PgLink::Outcome& out, Outage outage)
{
    if (outage.reason.isEmpty())
        outage = outageReason(out, config_.conninfo);
    if (!out.lost)
        pg_.close();
    if (!outage.reason.isEmpty())
        setState(ServerState::Outage, outage.reason, outage.cause);
    else if (out.lost)
        setState(ServerState::Unreachable, out.error);
    else
        setState(ServerState::Refused, out.error, oldPrimary_ ? ServerCondition::OldPrimary : ServerCondition::Off);
}

bool CentralLink::Worker::lookAtServerTables(PgLink::Outcome& out)
{
    out = pg_.exec("SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('station_records') "
                   "AND attname = $1 AND attnum > 0 AND NOT attisdropped), to_regclass('station_status') IS NOT NULL, "
                   "to_regclass('station_records')::oid",
                   options_.replyTimeout, {QByteArray(record::kRecordedAtColumn)});
    if (!out.ok || out.rows.size() != 1 || out.rows[0].size() != 3)
        return out.ok;
    serverHasRecordedAt_ = out.rows[0][0] == "t";
    health_ = out.rows[0][1] == "t";
    // The table the session writes to, told from one restored over it.
    tableOid_ = out.rows[0][2];
    if (health_)
        return true;
    PgLink::Outcome made = pg_.exec(QByteArray("BEGIN; ") + kCreateLock + "; " + kCreateStationStatus + "; COMMIT",
                                    options_.replyTimeout);
    if (made.ok) {
        health_ = true;
    } else if (made.lost) {
        out = made;
        return false;
    } else {
        // This login may not make it: the rows go on without it.
        pg_.exec("ROLLBACK", options_.replyTimeout);
    }
    return true;
}

bool CentralLink::Worker::reportHealth(PgLink::Outcome& out)
{
    lastHealth_ = std::chrono::steady_clock::now();
    out = PgLink::Outcome();
    out.ok = true;
    if (!health_ || !pg_.isConnected())
        return true;
    recount();
    const std::int64_t held = status_.waiting < 0 ? -1 : status_.waiting + status_.lost;
    const std::vector<QByteArray> values {config_.station.toUtf8(),
                                          store_,
                                          QSysInfo::machineHostName().toUtf8(),
                                          QByteArray(TARNWICK_PROGRAM_VERSION),
                                          QTimeZone::systemTimeZoneId(),
                                          QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8(),
                                          held < 0 ? QByteArray() : QByteArray::number(held),
                                          QByteArray::number(acked_)};
    // The row's commit waits for no synchronous standby: health goes on
    // while one is missing, and it is only overwritten a few seconds later.
    out = pg_.exec("BEGIN; SET LOCAL synchronous_commit = local", options_.replyTimeout);
    if (out.ok)
        out = pg_.exec(kUpsertStationStatus, options_.replyTimeout, values);
    if (out.ok)
        out = pg_.exec("COMMIT", options_.replyTimeout);
    if (out.ok && out.commandStatus == "COMMIT")
        return true;
    if (out.lost)
        return false;
    // Refused (the table dropped, a privilege taken): the rows go on, and
    // the next session looks again.
    pg_.exec("ROLLBACK", options_.replyTimeout);
    health_ = false;
    out = PgLink::Outcome();
    out.ok = true;
    return true;
}

bool CentralLink::Worker::rest(std::chrono::milliseconds duration, OnWake onWake)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return !stopping();
        const auto due = options_.healthInterval
            - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastHealth_);
        if (!pause(std::clamp(due, std::chrono::milliseconds(0), left), onWake))
            return false;
        if (std::chrono::steady_clock::now() - lastHealth_ >= options_.healthInterval) {
            PgLink::Outcome out;
            if (!reportHealth(out)) {
                if (out.stopped)
                    return false;
                // A new session comes with the next round.
                failSession(out);
                return !stopping();
            }
        }
    }
}

void CentralLink::Worker::run()
{
    const QByteArray station = config_.station.toUtf8();
    while (!stopping()) {
        try {
            db_ = sqlite::Db::open(storePath_, sqlite::Db::Mode::ReadWrite);
            // Each waits only briefly for the other's write lock; a delete
            // that does not get it is tried again with the next batch.
            waitBriefly(db_);
            // A lost delete of forwarded rows only sends them again, which
            // the server ignores; so the deletes need no sync of their own.
            db_.exec("PRAGMA synchronous=NORMAL");
            store_ = storeIdentity(db_).toUtf8();
            acked_ = confirmed_ = dropped_ = lastRemoved(db_);
            break;
        } catch (const sqlite::Error& e) {
            db_ = sqlite::Db();
            setState(ServerState::Unusable, e.message());
            if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                return;
        }
    }

    status_.state = ServerState::Connecting;
    recount();
    publish();
    while (!stopping()) {
        if (!pg_.isConnected()) {
            if (!connectAndPrepare()) {
                const bool refused = status_.state == ServerState::Refused;
                if (!pause(refused ? options_.refusedRetry : options_.reconnectDelay, OnWake::CountOnWake))
                    return;
                continue;
            }
        }

        if (std::chrono::steady_clock::now() - lastHealth_ >= options_.healthInterval) {
            PgLink::Outcome out;
            if (!reportHealth(out)) {
                if (out.stopped)
                    return;
                failSession(out);
                if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                    return;
                continue;
            }
        }

        std::vector<OutboxRow> rows;
        // Rows the server lost go first, oldest first, under their own seqs,
        // as many stretches to a batch as fit.
        const bool resending = !lost_.empty();
        std::vector<std::pair<std::int64_t, std::int64_t>> spans; // of lost_'s first stretches, as far as read
        std::int64_t deletedHere = 0;
        // A batch goes under one identity.
        const QByteArray batchStore = resending ? lost_.front().store : store_;
        auto applySpans = [&] {
            for (const auto& [from, upTo] : spans) {
                status_.lost -= upTo - from + 1;
                lost_.front().from = upTo + 1;
                if (lost_.front().from > lost_.front().to)
                    lost_.erase(lost_.begin());
            }
            status_.lostDeleted += deletedHere;
        };
        try {
            if (resending) {
                for (const auto& [store, from, to] : lost_) {
                    const int room = options_.batchRows - int(rows.size());
                    if (room <= 0 || store != batchStore)
                        break;
                    std::vector<OutboxRow> part = readSent(db_, QString::fromUtf8(store), from, to, room);
                    const std::int64_t upTo = int(part.size()) < room ? to : part.back().seq;
                    // The operator's delete took the rest; nothing can send them again.
                    deletedHere += (upTo - from + 1) - std::int64_t(part.size());
                    spans.emplace_back(from, upTo);
                    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
                    if (upTo < to)
                        break;
                }
                if (rows.empty()) {
                    applySpans();
                    publish();
                    continue;
                }
            } else {
                rows = readOutbox(db_, acked_, options_.batchRows);
            }
        } catch (const sqlite::Error&) {
            // Locked by another program for a moment: look again soon.
            if (!pause(options_.reconnectDelay, OnWake::EndOnWake))
                return;
            continue;
        }
        if (rows.empty()) {
            dropAcked();
            status_.waiting = 0;
            if (checkNow_ || std::chrono::steady_clock::now() - lastCheck_ >= options_.lostCheck) {
                PgLink::Outcome out;
                if (!checkLost(out)) {
                    if (out.stopped)
                        return;
                    failSession(out);
                    if (!pause(status_.state == ServerState::Refused ? options_.refusedRetry : options_.reconnectDelay,
                               OnWake::CountOnWake))
                        return;
                    continue;
                }
                if (!lost_.empty())
                    continue;
            }
            setState(ServerState::UpToDate);
            if (!pause(options_.idlePoll, OnWake::EndOnWake))
                return;
            continue;
        }
        if (status_.state != ServerState::Sending) {
            recount();
            setState(ServerState::Sending);
        }

        QByteArray body;
        body.reserve(qsizetype(rows.size()) * 96);
        std::uint64_t emptied = 0;
        for (const OutboxRow& row : rows)
            appendCopyLine(body, station, batchStore, row, emptied);
        const QByteArray recordedAt = QByteArray(", ") + record::kRecordedAtColumn;
        PgLink::Outcome out
            = pg_.copyIn(QByteArray("BEGIN; COPY tarnwick_incoming (") + kIncomingColumns + recordedAt + ") FROM STDIN",
                         body, options_.replyTimeout);
        // A table made by an older version lacks the moment of the local
        // commit; it gets the rest.
        const QByteArray columns = kIncomingColumns + (serverHasRecordedAt_ ? recordedAt : QByteArray());
        if (out.ok)
            out = pg_.exec("INSERT INTO station_records (" + columns + ") SELECT " + columns
                               + " FROM tarnwick_incoming ON CONFLICT DO NOTHING",
                           options_.replyTimeout);
        const QByteArray insertStatus = out.commandStatus;
        if (out.ok)
            out = pg_.exec("SELECT set_config('synchronous_commit', $1, true), 'station_records'::regclass::oid",
                           options_.replyTimeout, {syncCommit_});
        const QByteArray batchTable
            = out.ok && out.rows.size() == 1 && out.rows[0].size() == 2 ? out.rows[0][1] : QByteArray();
        const bool tableReplaced = !batchTable.isEmpty() && !tableOid_.isEmpty() && batchTable != tableOid_;
        // "INSERT 0 n": rows new to the server, whose commit writes and so
        // waits for a synchronous standby, confirming all before it too.
        const std::int64_t inserted = out.ok ? insertStatus.mid(insertStatus.lastIndexOf(' ') + 1).toLongLong() : 0;
        if (out.ok) {
            // Apart, so a wait for the commit is told from the work before it.
            pg_.onWaiting = [this](PgLink::Clock::duration waited) {
                status_.commitWaiting = int(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
                recount();
                publish();
            };
            out = pg_.exec("COMMIT", options_.replyTimeout);
            pg_.onWaiting = nullptr;
            status_.commitWaiting = 0;
        }
        if (out.ok && out.commandStatus != "COMMIT") {
            out.ok = false;
            out.error = QCoreApplication::translate("CentralLink", "the server rolled the batch back");
        }
        if (out.stopped)
            return;
        if (!out.ok) {
            const Outage outage = outageReason(out, config_.conninfo);
            if (out.lost) {
                failSession(out, outage);
                if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                    return;
            } else if (!outage.reason.isEmpty()) {
                // A new session finds the new primary, or makes the table again.
                pg_.exec("ROLLBACK", options_.replyTimeout);
                failSession(out, outage);
                if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                    return;
            } else {
                // Rows kept; the server said why, and is asked again later.
                pg_.exec("ROLLBACK", options_.replyTimeout);
                setState(ServerState::Refused, out.error);
                if (!rest(options_.refusedRetry, OnWake::CountOnWake))
                    return;
            }
            continue;
        }

        status_.forwarded += rows.size();
        status_.emptied += emptied;
        if (tableReplaced) {
            tableOid_ = batchTable;
            checkNow_ = true;
        }
        if (resending) {
            applySpans();
            recount();
            publish();
            continue;
        }
        // Committed on the server: only now may the rows leave the outbox,
        // and only once no standby may lack them.
        const bool unconfirmed = out.cancelled || out.warned;
        const std::int64_t last = rows.back().seq;
        if (unconfirmed) {
            pendingUpTo_ = std::max(pendingUpTo_, last);
        } else if (inserted > 0) {
            confirmed_ = last;
            if (pendingUpTo_ <= last)
                pendingUpTo_ = 0;
        } else if (pendingUpTo_ == 0) {
            // Sent again after a crash or a lost reply: on the server already.
            confirmed_ = last;
        }
        acked_ = last;
        status_.unconfirmed = acked_ - confirmed_;
        if (unconfirmed)
            pg_.close();
        if (confirmed_ - dropped_ >= options_.batchRows
            || std::chrono::steady_clock::now() - lastDrop_ >= std::chrono::seconds(1))
            dropAcked();
        recount();
        publish();
        if (int(rows.size()) < options_.batchRows && !pause(options_.batchGap, OnWake::IgnoreWake))
            return;
    }
}

CentralLink::CentralLink(const CentralConfig& config, sqlite::Db& db, const QString& storePath,
                         ForwarderOptions options, QObject* parent)
    : QObject(parent), db_(db)
{
    if (!config.configured() || !config.problem.isEmpty()) {
        // A store that has been forwarded owes the server every row: they
        // enter the outbox all the same and wait for a setting that can be
        // used. One never forwarded is left as it is.
        bool forwarded = false;
        try {
            forwarded = storeWasForwarded(db_);
        } catch (const sqlite::Error&) {
        }
        if (!config.configured() && !forwarded)
            return;
        status_.state = ServerState::Unusable;
        status_.reason = config.configured()
            ? config.problem
            : QCoreApplication::translate(
                "CentralLink",
                "no server setting (conninfo in [central]), though this store's records were forwarded before");
        if (!forwarded)
            return;
        try {
            prepareOutbox(db_);
            holding_ = true;
            status_.waiting = outboxCount(db_, lastRemoved(db_));
        } catch (const sqlite::Error& e) {
            status_.reason = QCoreApplication::translate("CentralLink", "the outbox in record.db cannot be made: %1")
                                 .arg(e.message());
        }
        return;
    }
    try {
        prepareOutbox(db_);
    } catch (const sqlite::Error& e) {
        status_.state = ServerState::Unusable;
        status_.reason
            = QCoreApplication::translate("CentralLink", "the outbox in record.db cannot be made: %1").arg(e.message());
        return;
    }
    waitForSibling(db_, &writes_);
    status_.state = ServerState::Connecting;
    worker_ = std::make_unique<Worker>(this, config, storePath, options, &writes_);
}

CentralLink::~CentralLink()
{
    const bool started = bool(worker_);
    worker_.reset();
    if (started)
        waitForSibling(db_, nullptr);
}

void CentralLink::wake()
{
    if (worker_)
        worker_->wake();
    if (holding_) {
        CentralStatus counted = status_;
        try {
            counted.waiting = outboxCount(db_, lastRemoved(db_));
        } catch (const sqlite::Error&) {
            return;
        }
        publish(counted);
    }
}

void CentralLink::publish(const CentralStatus& status)
{
    if (status == status_)
        return;
    status_ = status;
    emit statusChanged();
}

} // namespace tarnwick::central
