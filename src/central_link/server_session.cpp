#include "central_link/server_session.h"

#include <libpq-fe.h>

#include <algorithm>

#include <QCoreApplication>
#include <QList>

#include "central_link/row_encoding.h"
#include "central_link/server_schema.h"
#include "db/sqlite_db.h"
#include "record/record_layout.h"

namespace tarnwick::central {

namespace {

// The server's tables, as sql/server_schema.sql makes them, are made where
// they are missing. station_records holds every row once; station_status
// one row a station, which the station rewrites every few seconds while it
// runs, connected and idle or sending, so that one cut off or misconfigured
// is told from one that is idle; station_logins which stations each login
// writes, which the policies made with the tables read.
// All under one lock: stations that start together would otherwise race to
// create them, and all but one fail on the catalogue's unique index.
constexpr const char* kCreateLock = "SELECT pg_advisory_xact_lock(hashtext('tarnwick station_records'))";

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

} // namespace

const char* tableIdentity()
{
    // pg_partition_tree lists nothing for a table that is not partitioned.
    return "(SELECT string_agg(c.oid::text || ':' || c.relfilenode::text, ',' ORDER BY c.oid) FROM pg_class c "
           "WHERE c.relkind = 'r' AND (c.oid = to_regclass('station_records')::oid OR c.oid IN "
           "(SELECT relid::oid FROM pg_partition_tree(to_regclass('station_records')))))";
}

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

std::vector<std::vector<std::pair<QByteArray, QByteArray>>>
eachHost(const std::vector<std::pair<QByteArray, QByteArray>>& params)
{
    QList<QByteArray> hosts, ports, addrs;
    for (const auto& [key, value] : params) {
        if (key == "host")
            hosts = value.split(',');
        else if (key == "port")
            ports = value.split(',');
        else if (key == "hostaddr")
            addrs = value.split(',');
    }
    std::vector<std::vector<std::pair<QByteArray, QByteArray>>> each;
    for (qsizetype i = 0; hosts.size() > 1 && i < hosts.size(); ++i) {
        auto one = params;
        for (auto& [key, value] : one) {
            if (key == "host")
                value = hosts.at(i);
            else if (key == "port" && ports.size() == hosts.size())
                value = ports.at(i);
            else if (key == "hostaddr" && addrs.size() == hosts.size())
                value = addrs.at(i);
        }
        each.push_back(std::move(one));
    }
    return each;
}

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

ServerSession::ServerSession(PgLink& pg, sqlite::Db& db, SiblingWrites* writes, QByteArray station,
                             std::chrono::milliseconds statementTimeout, std::chrono::milliseconds replyTimeout)
    : pg_(pg), db_(db), writes_(writes), station_(std::move(station)), statementTimeout_(statementTimeout),
      replyTimeout_(replyTimeout)
{
}

bool ServerSession::open(const std::vector<std::pair<QByteArray, QByteArray>>& params, PgLink::Outcome& out,
                         Outage& outage)
{
    facts_ = Facts();
    out = pg_.connect(params, replyTimeout_);
    if (!out.ok)
        return false;
    const QByteArray timeouts = "SET statement_timeout = " + QByteArray::number(qint64(statementTimeout_.count()))
        + "; SET idle_in_transaction_session_timeout = " + QByteArray::number(qint64(replyTimeout_.count()));
    out = pg_.exec(timeouts, replyTimeout_);
    // The session's own commits (its setup, and the removal of its temporary
    // table when it ends, even one whose client has gone) need no standby:
    // with a synchronous one missing they would wait for good, and every
    // session ended would stay on the server. Batches commit as the server
    // is set up for.
    if (out.ok)
        out = pg_.exec("SELECT current_setting('synchronous_commit')", replyTimeout_);
    if (out.ok && out.rows.size() == 1) {
        facts_.syncCommit = out.rows[0].at(0);
        out = pg_.exec("SELECT set_config('synchronous_commit', 'local', false) WHERE $1 <> 'off'", replyTimeout_,
                       {facts_.syncCommit});
    }
    if (out.ok)
        holdStation(out);
    if (out.ok)
        checkServerIdentity(out);
    // A user who may not create tables can still use one made for him, so
    // the table is only created when it is missing.
    if (out.ok)
        out = pg_.exec("SELECT to_regclass('station_records') IS NOT NULL", replyTimeout_);
    bool mayNotCreate = false;
    if (out.ok && !(out.rows.size() == 1 && out.rows[0].size() == 1 && out.rows[0][0] == "t")) {
        // Stations that start together would otherwise race to create it,
        // and all but one fail on the catalogue's unique index.
        // The indexes and views come with the table, never later: on a
        // table that holds rows, building an index would hold every
        // station's inserts (the owner builds them CONCURRENTLY instead).
        // The policies name all three tables.
        out = pg_.exec(QByteArray("BEGIN; ") + kCreateLock + "; " + createTableStatement("station_records") + "; "
                           + createTableStatement("station_status") + "; " + createTableStatement("station_logins")
                           + ";\n" + schemaMadeWithTable() + "COMMIT",
                       replyTimeout_);
        if (!out.ok && !out.lost) {
            pg_.exec("ROLLBACK", replyTimeout_);
            // Gone with a restore, say, and this login may not make it again:
            // it comes back with the DBA's restore, not with the engineer's grant.
            if (out.sqlstate == "42501")
                mayNotCreate = true;
        }
    }
    if (out.ok)
        out = pg_.exec(createIncomingTable(), replyTimeout_);
    if (out.ok)
        lookAtServerTables(out);
    // Where the policies hide the station's rows from this login, every row
    // sent would seem lost and every batch is refused: the rows wait.
    if (out.ok && mayWriteStation(out) == Permission::NotGiven) {
        facts_.notAllowed = true;
        out.ok = false;
        out.error = notAllowedReason();
    }
    if (out.ok)
        return true;
    if (mayNotCreate)
        outage = {ServerCondition::NoTable,
                  QCoreApplication::translate("CentralLink",
                                              "table station_records is missing on the "
                                              "server and this login may not create it (being restored?)")};
    return false;
}

ServerSession::Permission ServerSession::mayWriteStation(PgLink::Outcome& out)
{
    // Asked, not read from the error's words: the server's refusal by a
    // policy has the same SQLSTATE as a missing grant, and its text follows
    // lc_messages.
    out = pg_.exec("SELECT row_security_active('station_records'), to_regclass('station_logins') IS NOT NULL",
                   replyTimeout_);
    if (!out.ok || out.rows.size() != 1 || out.rows[0].size() != 2)
        return Permission::Unknown;
    // The owner (or a superuser) is not bound; a server without the table
    // of logins has policies of its own, which its refusals tell of.
    if (out.rows[0][0] != "t")
        return Permission::Given;
    if (out.rows[0][1] != "t")
        return Permission::Unknown;
    out = pg_.exec("SELECT EXISTS (SELECT FROM station_logins WHERE login = current_user AND station IN ($1, '*'))",
                   replyTimeout_, {station_});
    if (!out.ok || out.rows.size() != 1 || out.rows[0].size() != 1)
        return Permission::Unknown;
    return out.rows[0][0] == "t" ? Permission::Given : Permission::NotGiven;
}

QString ServerSession::notAllowedReason() const
{
    return QCoreApplication::translate("CentralLink",
                                       "station_logins does not let this login write station %1 (see README: "
                                       "INSERT INTO station_logins)")
        .arg(QString::fromUtf8(station_));
}

bool ServerSession::holdStation(PgLink::Outcome& out)
{
    // One session a station: a station killed while its commit waited (for a
    // missing synchronous standby, say) leaves its session on the server,
    // holding the rows' locks, and the restarted station's resend would wait
    // behind them until its statement timeout. Each session holds a lock
    // named after its station, so an earlier one is found by the lock it
    // holds: application_name is not unique (cut at 63 bytes, non-ASCII
    // turned into '?', or set in conninfo), and stations sharing a login
    // must never end each other's sessions.
    const QByteArray key = QByteArrayLiteral("tarnwick station ") + station_;
    out = pg_.exec("SELECT pg_try_advisory_lock(hashtextextended($1, 0))", replyTimeout_, {key});
    if (!out.ok || (out.rows.size() == 1 && out.rows[0].at(0) == "t"))
        return out.ok;
    // A session-level lock on a bigint key shows in pg_locks as its high and
    // low halves, with objsubid 1. Only this login's sessions are ended: the
    // server refuses to end another's, and this station's rows are none of
    // another login's business.
    out = pg_.exec("SELECT count(pg_terminate_backend(l.pid)) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                   "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 AND l.pid <> pg_backend_pid() "
                   "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                   "AND ((l.classid::bigint << 32) | l.objid::bigint) = hashtextextended($1, 0) "
                   "AND a.usename = current_user",
                   replyTimeout_, {key});
    if (!out.ok || out.rows.size() != 1 || out.rows[0].at(0).toLongLong() == 0)
        return out.ok;
    // An ended session lets go of its lock as its process exits. A lock that
    // does not come in time is left: the rows go on without it, and should
    // they meet the earlier session's locks, the next session ends it again.
    const auto wait = std::min<std::chrono::milliseconds::rep>(10000, statementTimeout_.count() * 3 / 4);
    out = pg_.exec("BEGIN; SET LOCAL lock_timeout = " + QByteArray::number(qint64(wait)), replyTimeout_);
    if (out.ok)
        out = pg_.exec("SELECT pg_advisory_lock(hashtextextended($1, 0))", replyTimeout_, {key});
    if (out.ok)
        out = pg_.exec("COMMIT", replyTimeout_);
    if (!out.ok && !out.lost) {
        pg_.exec("ROLLBACK", replyTimeout_);
        out = PgLink::Outcome();
        out.ok = true;
    }
    return out.ok;
}

bool ServerSession::checkServerIdentity(PgLink::Outcome& out)
{
    // The timeline from the WAL file name: the control file's lags behind a
    // promotion by seconds. A standby (read-only) has none of its own here
    // and is refused its writes anyway.
    out = pg_.exec(
        "SELECT system_identifier::text, CASE WHEN pg_is_in_recovery() THEN 0 ELSE "
        "('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int END FROM pg_control_system()",
        replyTimeout_);
    if (!out.ok || out.rows.size() != 1)
        return out.ok;
    ServerIdentity server;
    server.systemId = QString::fromUtf8(out.rows[0].at(0));
    server.timeline = out.rows[0].at(1).toLongLong();
    if (server.timeline == 0)
        return true;
    try {
        const ServerIdentity known = rememberedServer(db_);
        if (known.systemId == server.systemId && server.timeline < known.timeline && !restoreAccepted(server, out)) {
            if (!out.ok)
                return false;
            facts_.oldPrimary = true;
            out.ok = false;
            out.error
                = QCoreApplication::translate("CentralLink",
                                              "this server is an old primary (timeline %1; rows were last written on "
                                              "timeline %2 of the same cluster, after a failover): not written to; "
                                              "if it was restored from a backup on purpose, see README: restore")
                      .arg(server.timeline)
                      .arg(known.timeline);
            return false;
        }
        // A new server (or a migration) is taken; what it lacks is found
        // later. It is remembered before anything is written to it.
        if (known.systemId != server.systemId || known.timeline != server.timeline)
            facts_.unremembered = server;
    } catch (const sqlite::Error&) {
        // Noted with the next session; the server is taken meanwhile.
    }
    return true;
}

bool ServerSession::restoreAccepted(const ServerIdentity& server, PgLink::Outcome& out)
{
    // The engineer who restored the server from a backup older than a
    // failover says so in server_history (sql/accept_restore.sql). That table
    // is inside every backup too, so an old primary accepted once would list
    // itself again: only the newest row counts, and only when it was made
    // after this station last wrote to the server it knows.
    out = pg_.exec("SELECT to_regclass('server_history') IS NOT NULL", replyTimeout_);
    if (!out.ok || out.rows.size() != 1 || out.rows[0].at(0) != "t")
        return false;
    QString written;
    try {
        written = lastServerWrite(db_);
    } catch (const sqlite::Error&) {
        return false;
    }
    // A store of an older version has not noted its last write: any
    // acceptance is later.
    if (written.isEmpty())
        written = QStringLiteral("-infinity");
    out = pg_.exec("SELECT system_identifier::text = $1 AND timeline = $2 AND accepted_at > $3::timestamptz "
                   "FROM server_history ORDER BY accepted_at DESC NULLS LAST LIMIT 1",
                   replyTimeout_, {server.systemId.toUtf8(), QByteArray::number(server.timeline), written.toUtf8()});
    // Refused to this login, say: not accepted, and the refusal stands.
    if (!out.ok && !out.lost)
        out.ok = true;
    return out.ok && out.rows.size() == 1 && out.rows[0].at(0) == "t";
}

bool ServerSession::lookAtServerTables(PgLink::Outcome& out)
{
    out = pg_.exec("SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('station_records') "
                   "AND attname = $1 AND attnum > 0 AND NOT attisdropped), to_regclass('station_status') IS NOT NULL, "
                   "(SELECT count(*) = 2 FROM pg_attribute WHERE attrelid = to_regclass('station_status') "
                   "AND attname IN ('state', 'stopped_at') AND attnum > 0 AND NOT attisdropped), "
                   "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('station_records') "
                   "AND attname = $2 AND attnum > 0 AND NOT attisdropped), "
                   "(SELECT relkind = 'p' FROM pg_class WHERE oid = to_regclass('station_records')), "
                       + QByteArray(tableIdentity()),
                   replyTimeout_, {QByteArray(record::kRecordedAtColumn), QByteArray(kMonthColumn)});
    if (!out.ok || out.rows.size() != 1 || out.rows[0].size() != 6)
        return out.ok;
    facts_.hasRecordedAt = out.rows[0][0] == "t";
    facts_.hasStationStatus = out.rows[0][1] == "t";
    facts_.hasStationState = out.rows[0][2] == "t";
    facts_.hasMonth = out.rows[0][3] == "t";
    facts_.partitioned = out.rows[0][4] == "t";
    // The table the session writes to, told from one restored over it.
    facts_.table = out.rows[0][5];
    if (facts_.hasStationStatus)
        return true;
    PgLink::Outcome made
        = pg_.exec(QByteArray("BEGIN; ") + kCreateLock + "; " + createTableStatement("station_status") + "; COMMIT",
                   replyTimeout_);
    if (made.ok) {
        facts_.hasStationStatus = true;
        facts_.hasStationState = true;
    } else if (made.lost) {
        out = made;
        return false;
    } else {
        // This login may not make it: the rows go on without it.
        pg_.exec("ROLLBACK", replyTimeout_);
    }
    return true;
}

bool ServerSession::placeStore(StoreProgress& progress, PgLink::Outcome& out)
{
    bool heldOther = false;
    // A copy of an older record.db (a backup put back) carries the identity
    // of the file it was copied from and numbers its new rows as that file
    // once did: the server would take them for rows it holds and drop them.
    // The true file gave each number the server holds to the row the server
    // has; a copy went its own way from some number on, and every row after
    // that is another too, or has numbers still to hand out that the server
    // holds already. Such a file becomes a store of its own from the first
    // row that is not the server's; the rows before it are the server's own.
    // A server written to but not remembered would let its old primary back
    // in after a failover: a write refused here (record.db busy for a
    // moment) ends the session, and the next one tries again, rather than
    // the rows going to a server the station forgets.
    if (facts_.unremembered) {
        const Writing writing(writes_);
        rememberServer(db_, *facts_.unremembered);
        facts_.unremembered.reset();
    }
    out = pg_.exec("SELECT coalesce(max(seq), 0) FROM station_records WHERE station = $1 AND store = $2", replyTimeout_,
                   {station_, progress.store});
    if (out.ok && out.rows.size() == 1) {
        const std::int64_t serverMax = out.rows[0].at(0).toLongLong();
        const std::int64_t next = nextSeq(db_);
        // Rows past acked are all still in the outbox.
        auto differs = [&](std::int64_t seq) {
            const std::vector<OutboxRow> mine = readOutbox(db_, seq - 1, 1);
            out = pg_.exec(
                "SELECT time_text, reading0 FROM station_records WHERE station = $1 AND store = $2 AND seq = $3",
                replyTimeout_, {station_, progress.store, QByteArray::number(seq)});
            // A seq can stand in two months (its time changed by another
            // program): any row under it that is not this one differs.
            return out.ok && !out.rows.empty()
                && (mine.empty() || mine[0].seq != seq
                    || std::any_of(out.rows.begin(), out.rows.end(), [&mine](const std::vector<QByteArray>& r) {
                           return r.at(0) != mine[0][record::FieldTime].toString().toUtf8()
                               || r.at(1) != mine[0][record::FieldReading0].toString().toUtf8();
                       }));
        };
        const std::int64_t both = std::min(serverMax, next - 1);
        // The first of the copy's own rows: after one the server has, at one it has another.
        std::int64_t own = both + 1;
        if (both > progress.acked && differs(both)) {
            own = both;
            std::int64_t same = progress.acked;
            while (out.ok && own - same > 1) {
                const std::int64_t mid = same + (own - same) / 2;
                if (differs(mid))
                    own = mid;
                else
                    same = mid;
            }
        }
        heldOther = out.ok && own <= both;
        if (out.ok && (own <= both || serverMax >= next)) {
            const Writing writing(writes_);
            progress.store = renewIdentity(db_, own).toUtf8();
            progress.acked = progress.confirmed = std::max(progress.acked, own - 1);
        }
    }
    // Rows whose commit was left unconfirmed: on this server still, they
    // need not go again (sending them would write nothing new, yet wait
    // for the standby all the same); missing (another server now), they do.
    if (out.ok && progress.pendingUpTo > progress.acked) {
        out = pg_.exec(
            "SELECT count(DISTINCT seq) FROM station_records WHERE station = $1 AND store = $2 AND seq > $3 "
            "AND seq <= $4",
            replyTimeout_,
            {station_, progress.store, QByteArray::number(progress.acked), QByteArray::number(progress.pendingUpTo)});
        if (out.ok && out.rows.size() == 1 && out.rows[0].at(0).toLongLong() == progress.pendingUpTo - progress.acked)
            progress.acked = progress.pendingUpTo;
    }
    return heldOther;
}

ServerSession::MonthsMade ServerSession::makeMissingMonths(const QList<QByteArray>& months, PgLink::Outcome& out)
{
    if (!facts_.partitioned || months.isEmpty())
        return MonthsMade::NoneMissing;
    // Asked by the names the schema gives the months, of the partitions
    // attached now: a month detached (archived) is missing too.
    out = pg_.exec("SELECT string_agg(m::text, ',' ORDER BY m) FROM unnest(string_to_array($1, ',')::date[]) m "
                   "WHERE m <> $2::date AND coalesce(to_regclass(quote_ident('station_records_' || "
                   "to_char(m, 'YYYY_MM'))), 0) NOT IN (SELECT relid FROM pg_partition_tree('station_records'))",
                   replyTimeout_, {months.join(','), QByteArray(kBadTimeMonth)});
    if (!out.ok || out.rows.size() != 1 || out.rows[0].at(0).isEmpty())
        return out.ok ? MonthsMade::NoneMissing : MonthsMade::Failed;
    // Making one locks the whole table, behind its readers, and every
    // station's insert waits behind that: not for long, then again later.
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(statementTimeout_.count() / 4, 100, 2000);
    for (const QByteArray& month : out.rows[0].at(0).split(',')) {
        out = pg_.exec("BEGIN; SET LOCAL lock_timeout = " + QByteArray::number(qint64(wait)), replyTimeout_);
        if (out.ok)
            out = pg_.exec("SELECT tarnwick_make_month($1::date)", replyTimeout_, {month});
        if (out.ok)
            out = pg_.exec("COMMIT", replyTimeout_);
        if (!out.ok) {
            if (!out.lost)
                pg_.exec("ROLLBACK", replyTimeout_);
            // 55P03: the lock was not had in time.
            return out.sqlstate == "55P03" ? MonthsMade::LockWaited : MonthsMade::Failed;
        }
    }
    return MonthsMade::Made;
}

} // namespace tarnwick::central
