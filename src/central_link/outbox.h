#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariant>

#include "db/sqlite_db.h"
#include "record/record_layout.h"

namespace tarnwick::central {

// The outbox lives in record.db beside the table of records, in tables of its own:
// central_store holds the file's identity (a random UUID, made once) and the
// next sequence number, central_outbox every row not yet on the server.
inline constexpr const char* kStoreTable = "central_store";
inline constexpr const char* kOutboxTable = "central_outbox";
inline constexpr const char* kRunsTable = "central_runs";

// What the outbox finds wrong in record.db beyond SQLite's own failures (no
// identity, too few fields in "data"). It is one of them to its callers: a
// store the forwarder cannot work in, whichever said why.
class OutboxError : public sqlite::Error {
public:
    explicit OutboxError(const QString& message) : sqlite::Error(message) { }
};

// Prepares the window's own connection: creates the two tables when missing
// (then every row already in "data" goes into the outbox, oldest first) and
// adds a trigger, kept in this connection only (TEMP), that puts each new row
// of "data" into the outbox in the same transaction as the row itself. A
// program that opens record.db without a server configured, or another
// program, writes no outbox row. Returns the store's UUID; throws sqlite::Error.
QString prepareOutbox(sqlite::Db& db);

// The forwarder's write transactions, counted as each begins (before it asks
// for the write lock) and as it ends (after it let go): odd while one runs.
struct SiblingWrites {
    std::atomic<std::uint64_t> turns {0};
    // The count as the window's busy handler last saw it; for it alone.
    std::uint64_t seen = 0;
};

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

// Lets the window's connection wait, briefly, while the forwarder's own
// connection holds the write lock, instead of failing its commit at once;
// another program's lock still fails it almost at once. Null: back to
// failing at once on every lock.
void waitForSibling(sqlite::Db& db, SiblingWrites* sibling);

// For the forwarder's own connection: waits a few tens of milliseconds in
// short steps for the window's write lock, then gives up. Waiting longer, or
// in SQLite's growing sleeps, would starve it behind a window that commits
// many times a second.
void waitBriefly(sqlite::Db& db);

// One row of the outbox: the record's fields, values as stored.
struct OutboxRow {
    std::int64_t seq = 0;
    std::array<QVariant, record::kRecordFieldCount> fields;
    // The moment of the row's local commit, "2026-12-22T06:30:01.123Z"; null
    // for a row the outbox did not take itself (kept before the first
    // forwarding, or read again from the table of records).
    QVariant recordedAt;

    QVariant& operator[](record::Field f) { return fields[std::size_t(f - record::kFirstRecordField)]; }
    const QVariant& operator[](record::Field f) const { return fields[std::size_t(f - record::kFirstRecordField)]; }
};

// Whether prepareOutbox has made the store's tables (its rows were, or are to
// be, forwarded); reads only.
bool storeWasForwarded(sqlite::Db& db);
// The store's UUID, as prepareOutbox made it.
QString storeIdentity(sqlite::Db& db);
// The seq the next row will take.
std::int64_t nextSeq(sqlite::Db& db);
// Gives the store a new UUID (for a file copied from another) under which
// rows from fromSeq on go; returns it. With toSeq, only the rows from fromSeq
// to toSeq go under it (rows the server lost, whose numbers it now holds for
// other records), and the store keeps its identity for the rest.
QString renewIdentity(sqlite::Db& db, std::int64_t fromSeq,
                      std::int64_t toSeq = std::numeric_limits<std::int64_t>::max());
// The first seq sent under the store's present UUID (rows numbered before a
// version that kept runs are not counted).
std::int64_t firstSeq(sqlite::Db& db);
// The identities rows of "data" went under before the present one (a copy
// put back got a new one), oldest first, each with the first and last seq
// of its rows kept.
struct EarlierRuns {
    QString store;
    std::int64_t firstSeq = 0;
    std::int64_t lastSeq = 0;
};
std::vector<EarlierRuns> earlierIdentities(sqlite::Db& db);
// Every run of rows of "data" under one identity, in seq order: rows sent
// again under an identity of their own lie among their store's.
std::vector<EarlierRuns> identityRuns(sqlite::Db& db);
// The rows of "data" sent (or to be sent) under store with a seq from fromSeq
// to toSeq, oldest first, at most limit; a row deleted since is not there.
std::vector<OutboxRow> readSent(sqlite::Db& db, const QString& store, std::int64_t fromSeq, std::int64_t toSeq,
                                int limit);

// Whether a stored time (FieldTime as stored) lies before the server's
// horizon: whether the first day of its month is before horizon, as the
// server's monthly partitions place it. A field that holds no valid time is
// before no horizon: such rows are kept apart on the server and never
// dropped with a month.
bool recordedBefore(const QVariant& time, const QDate& horizon);
// The seq of the first row of "data" (in rowid order) not recordedBefore
// horizon; nextSeq when every row is. Reads the rows before it.
std::int64_t firstSeqFrom(sqlite::Db& db, const QDate& horizon);

// The server the store's rows were last written to: its system identifier
// and the timeline it was on. Empty systemId: none yet.
struct ServerIdentity {
    QString systemId;
    std::int64_t timeline = 0;
};
ServerIdentity rememberedServer(sqlite::Db& db);
void rememberServer(sqlite::Db& db, const ServerIdentity& server);
// When rows last reached the remembered server, by this station's clock in
// UTC (ISO 8601); empty when unknown. A server restored on purpose to an
// older timeline is taken only when accepted after that moment.
QString lastServerWrite(sqlite::Db& db);
void noteServerWrite(sqlite::Db& db, const QDateTime& when);
// The oldest rows after afterSeq first, at most limit.
std::vector<OutboxRow> readOutbox(sqlite::Db& db, std::int64_t afterSeq, int limit);
// The seq before the oldest row waiting: every row up to it has left the outbox.
std::int64_t lastRemoved(sqlite::Db& db);
// Rows after afterSeq, without reading them: it is asked at every commit of
// the window while the server is away, however many rows wait.
std::int64_t outboxCount(sqlite::Db& db, std::int64_t afterSeq);
// After the server's commit: the rows up to and including lastSeq leave the outbox.
void removeForwarded(sqlite::Db& db, std::int64_t lastSeq);

} // namespace tarnwick::central
