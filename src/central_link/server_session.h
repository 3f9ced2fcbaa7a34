#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>

#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "central_link/pg_link.h"

namespace tarnwick {
namespace sqlite {
class Db;
}

namespace central {

// The user's connection setting, with what keeps a dead connection from
// holding the thread where the user has not said otherwise, and the
// session's name in pg_stat_activity.
std::vector<std::pair<QByteArray, QByteArray>> connectionParams(const QString& conninfo, const QString& station,
                                                                std::chrono::milliseconds timeout);
// libpq's host list stops at the first host that takes writes; when that is
// an old primary, the others are tried in turn: params once for each host of
// a list of several, none for a single host.
std::vector<std::vector<std::pair<QByteArray, QByteArray>>>
eachHost(const std::vector<std::pair<QByteArray, QByteArray>>& params);

// The server's own faults that clear by themselves, or by the DBA's hand, while
// the rows wait: they are retried as often as an unreachable server, in plain
// words. Privileges and constraints are the engineer's to mend and wait longer.
// Which one it is goes with the words, for the status line's short phrase.
struct Outage {
    ServerCondition cause = ServerCondition::Off;
    QString reason; // empty: no outage
};

// The outage out's SQLSTATE names, if any.
Outage outageReason(const PgLink::Outcome& out, const QString& conninfo);

// An SQL expression for the files of the rows' table as they are now: its OID
// and file node, or each partition's once it is partitioned (a partitioned
// table has no file of its own); NULL while it is missing. A restore that
// replaces the table beside a session (pg_restore --clean) gives it a new
// OID; TRUNCATE, and so a data-only restore after it, keeps the OID and gives
// it a new file node (so does VACUUM FULL, which loses nothing: one check for
// nothing). Whatever changes it may have lost rows.
const char* tableIdentity();

// Where the store's rows stand with the server. Rows up to acked are on the
// server; those up to confirmed also on its synchronous standby, if it has
// one (a commit whose wait for it was cancelled is only on the server), and
// may leave the outbox.
struct StoreProgress {
    QByteArray store;
    std::int64_t acked = 0;
    std::int64_t confirmed = 0;
    // The last row of a commit left unconfirmed; 0 when none is. Sending
    // such rows again confirms nothing (the server has them, so nothing is
    // written and nothing waits for the standby); a later commit of new rows
    // confirms them all.
    std::int64_t pendingUpTo = 0;
};

// One session with the server, from the connection to the moment it may take
// batches: its settings, the server's identity, the tables (made where they
// are missing), the temporary table batches land in, and where the store's
// rows stand on it. What it found of the server lasts until the next open().
class ServerSession {
public:
    ServerSession(PgLink& pg, sqlite::Db& db, SiblingWrites* writes, QByteArray station,
                  std::chrono::milliseconds statementTimeout, std::chrono::milliseconds replyTimeout);

    // What this session's server has.
    struct Facts {
        // synchronous_commit as the server sets it for this login.
        QByteArray syncCommit = "on";
        // recorded_at in station_records.
        bool hasRecordedAt = false;
        // month in station_records (schema 3 and later); partitioned by it.
        bool hasMonth = false;
        bool partitioned = false;
        // A station_status this login may write.
        bool hasStationStatus = false;
        // Its columns of a clean stop (state, stopped_at).
        bool hasStationState = false;
        // The rows' table as this session found it (tableIdentity()).
        QByteArray table;
        // The server is an old primary back after a failover.
        bool oldPrimary = false;
        // station_logins does not give this login the station.
        bool notAllowed = false;
        // A server new to this store, still to be remembered in record.db.
        std::optional<ServerIdentity> unremembered;
    };
    const Facts& facts() const { return facts_; }

    // Connects and prepares the session, forgetting what the last one found.
    // False with out telling why, and
    // outage set where the failure means more than out says.
    bool open(const std::vector<std::pair<QByteArray, QByteArray>>& params, PgLink::Outcome& out, Outage& outage);

    // Remembers a server new to the store, then finds where the store's rows
    // stand on it: a copy of an older
    // record.db becomes a store of its own (progress.store renewed), and rows
    // left unconfirmed that this server holds count as acknowledged. With
    // out not ok the server could not be asked; throws sqlite::Error. True
    // when the server held other records under the store's numbers.
    bool placeStore(StoreProgress& progress, PgLink::Outcome& out);

    // Whether the server's policies let this login write the station:
    // Unknown where the server could not be asked (out not ok) or keeps no
    // station_logins.
    enum class Permission {
        Given,
        NotGiven,
        Unknown
    };
    Permission mayWriteStation(PgLink::Outcome& out);
    // A batch refused as mayWriteStation found: the session ends on it.
    void notAllowed() { facts_.notAllowed = true; }
    // Why the rows wait, in the program's words.
    QString notAllowedReason() const;

    // Makes those of months ("yyyy-mm-01", a batch's) whose partitions the
    // server lacks, each in a transaction of its own, outside the batch's:
    // what a batch refused for a month not made yet needs before it goes
    // again. Failed with out telling why; LockWaited when the table's lock
    // did not come in time (readers hold it).
    enum class MonthsMade {
        NoneMissing,
        Made,
        LockWaited,
        Failed
    };
    MonthsMade makeMissingMonths(const QList<QByteArray>& months, PgLink::Outcome& out);

private:
    // Takes the station's lock of one session, ending this login's earlier
    // sessions of the station that hold it.
    bool holdStation(PgLink::Outcome& out);
    // Refuses an old primary back after a failover (out tells why); a new
    // server is remembered.
    bool checkServerIdentity(PgLink::Outcome& out);
    // Whether the engineer accepted this server, found on an older timeline
    // than the one last written to, as the line's present history. With out
    // not ok the server could not be asked.
    bool restoreAccepted(const ServerIdentity& server, PgLink::Outcome& out);
    // Which of the columns and tables the program adds over time the
    // server's have: a table made by an older version keeps working. A
    // station_status missing beside an older table is made when this login
    // may; otherwise health is not written this session. False with out
    // telling why when the server could not be asked.
    bool lookAtServerTables(PgLink::Outcome& out);

    PgLink& pg_;
    sqlite::Db& db_;
    SiblingWrites* writes_;
    QByteArray station_;
    std::chrono::milliseconds statementTimeout_;
    std::chrono::milliseconds replyTimeout_;
    Facts facts_;
};

} // namespace central
} // namespace tarnwick
