#include "central_link/outbox.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <sqlite3.h>

#include <QStringList>
#include <QUuid>

#include "record/record_time.h"

namespace tarnwick::central {

namespace {

// A row read as (key, the record's fields in order), whether from the
// outbox or from the table of records for rows sent again.
OutboxRow rowOf(const sqlite::Stmt& read, std::int64_t seq)
{
    OutboxRow row;
    row.seq = seq;
    for (int i = 0; i < record::kRecordFieldCount; ++i)
        row.fields[std::size_t(i)] = read.column(1 + i);
    return row;
}

QString recordTable() { return QStringLiteral("main.") + sqlite::quoteIdentifier(QString::fromLatin1(record::kTable)); }

// The record's fields of the table of records by position, whatever their names.
QStringList dataFields(sqlite::Db& db)
{
    sqlite::Stmt probe(db, QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(recordTable()));
    if (!record::hasEnoughFields(probe.columnCount()))
        throw OutboxError(QStringLiteral("table \"%1\" has %2 fields; at least %3 are needed")
                              .arg(QString::fromLatin1(record::kTable))
                              .arg(probe.columnCount())
                              .arg(record::kFieldCount));
    QStringList names;
    for (int i = record::kFirstRecordField; i < record::kFieldCount; ++i)
        names << sqlite::quoteIdentifier(probe.columnName(i));
    return names;
}

// The outbox's own copies of the fields, under the names the program gives them.
QString outboxFields()
{
    QStringList names;
    for (const char* name : record::kRecordFieldNames)
        names << QString::fromLatin1(name);
    return names.join(u", ");
}

bool hasColumn(sqlite::Db& db, const QString& quotedTable, const QString& column)
{
    sqlite::Stmt probe(db, QStringLiteral("SELECT * FROM main.%1 LIMIT 0").arg(quotedTable));
    bool has = false;
    for (int i = 0; i < probe.columnCount(); ++i)
        has = has || probe.columnName(i) == column;
    probe.reset();
    return has;
}

void rollback(sqlite::Db& db)
{
    if (sqlite3_get_autocommit(db.handle()) == 0) {
        try {
            db.exec("ROLLBACK");
        } catch (const sqlite::Error&) {
        }
    }
}

int siblingBusy(void* writes, int attempts)
{
    auto* sibling = static_cast<SiblingWrites*>(writes);
    // The forwarder may have let go of the lock between the refusal and this
    // look, so finding it done tells nothing by itself. Only a look that finds
    // it out of a write and no write begun or ended since the look before
    // shows that the lock is another's; the first refusal has no look before
    // it and is tried once more.
    const std::uint64_t turns = sibling->turns.load();
    const bool writing = turns % 2 == 1;
    const bool moved = attempts == 0 || turns != sibling->seen;
    sibling->seen = turns;
    // At most about 200 ms: the forwarder's deletes take well under that, and
    // a commit that still finds the lock taken keeps its rows and retries.
    if ((!writing && !moved) || attempts >= 2000)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}

int briefBusy(void*, int attempts)
{
    if (attempts >= 250)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 1;
}

} // namespace

QString prepareOutbox(sqlite::Db& db)
{
    const QStringList fields = dataFields(db);
    const QString outbox = sqlite::quoteIdentifier(QString::fromLatin1(kOutboxTable));
    const QString store = sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable));
    const QString runs = sqlite::quoteIdentifier(QString::fromLatin1(kRunsTable));
    QString identity;
    try {
        db.exec("BEGIN IMMEDIATE");
        // Values go as stored: no column types, so nothing is converted on the way.
        sqlite::Stmt(db,
                     QStringLiteral("CREATE TABLE IF NOT EXISTS main.%1 (seq INTEGER PRIMARY KEY, %2, %3)")
                         .arg(outbox, outboxFields(), QString::fromLatin1(record::kRecordedAtColumn)))
            .step();
        // An outbox made by an older version takes the moment too; its rows
        // waiting have none (adding a column rewrites nothing in SQLite).
        if (!hasColumn(db, outbox, QString::fromLatin1(record::kRecordedAtColumn)))
            sqlite::Stmt(db,
                         QStringLiteral("ALTER TABLE main.%1 ADD COLUMN %2")
                             .arg(outbox, QString::fromLatin1(record::kRecordedAtColumn)))
                .step();
        sqlite::Stmt(
            db,
            QStringLiteral("CREATE TABLE IF NOT EXISTS main.%1 (store TEXT NOT NULL, next_seq INTEGER NOT NULL, "
                           "first_seq INTEGER NOT NULL DEFAULT 1, server_id TEXT, server_timeline INTEGER)")
                .arg(store))
            .step();
        // Which seq each row of "data" went (or goes) under: seqs are handed
        // out in rowid order, so a run of rows costs one row here, not one per
        // row, and a row the server lost can be sent again from "data".
        sqlite::Stmt(db,
                     QStringLiteral("CREATE TABLE IF NOT EXISTS main.%1 (first_rowid INTEGER PRIMARY KEY, "
                                    "first_seq INTEGER NOT NULL, count INTEGER NOT NULL, store TEXT NOT NULL)")
                         .arg(runs))
            .step();
        {
            // A store made by an older version: its columns added; the rows
            // it numbered before have no runs, so they are not looked for.
            if (!hasColumn(db, store, QStringLiteral("first_seq"))) {
                db.exec(QStringLiteral("ALTER TABLE main.%1 ADD COLUMN first_seq INTEGER NOT NULL DEFAULT 1")
                            .arg(store)
                            .toUtf8()
                            .constData());
                db.exec(
                    QStringLiteral("ALTER TABLE main.%1 ADD COLUMN server_id TEXT").arg(store).toUtf8().constData());
                db.exec(QStringLiteral("ALTER TABLE main.%1 ADD COLUMN server_timeline INTEGER")
                            .arg(store)
                            .toUtf8()
                            .constData());
                db.exec(QStringLiteral("UPDATE main.%1 SET first_seq = next_seq").arg(store).toUtf8().constData());
            }
            // Unknown for a store of an older version until its next write.
            if (!hasColumn(db, store, QStringLiteral("server_written_at")))
                db.exec(QStringLiteral("ALTER TABLE main.%1 ADD COLUMN server_written_at TEXT")
                            .arg(store)
                            .toUtf8()
                            .constData());
        }
        sqlite::Stmt read(db, QStringLiteral("SELECT store FROM main.%1 LIMIT 1").arg(store));
        if (read.step()) {
            identity = read.column(0).toString();
            read.reset();
        } else {
            read.reset();
            identity = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // First use with a server: the rows already kept go too, oldest
            // first, numbered from 1 in rowid order.
            sqlite::Stmt(db,
                         QStringLiteral("INSERT INTO main.%1 (seq, %3) "
                                        "SELECT row_number() OVER (ORDER BY _rowid_), %2 FROM %4 ORDER BY _rowid_")
                             .arg(outbox, fields.join(u','), outboxFields(), recordTable()))
                .step();
            sqlite::Stmt fill(db,
                              QStringLiteral("INSERT INTO main.%1 (first_rowid, first_seq, count, store) "
                                             "SELECT min(r), min(s), count(*), ?1 FROM (SELECT _rowid_ AS r, "
                                             "row_number() OVER (ORDER BY _rowid_) AS s FROM %2) GROUP BY r - s")
                                  .arg(runs, recordTable()));
            fill.bind(1, QVariant(identity));
            fill.step();
            sqlite::Stmt make(db,
                              QStringLiteral("INSERT INTO main.%1 (store, next_seq, first_seq) VALUES (?1, "
                                             "(SELECT coalesce(max(seq), 0) + 1 FROM main.%2), 1)")
                                  .arg(store, outbox));
            make.bind(1, QVariant(identity));
            make.step();
        }
        // Statements inside a trigger name tables without their database;
        // temp has no such tables, so these are main's.
        db.exec("DROP TRIGGER IF EXISTS temp.central_outbox_feed");
        const QString earlier = sqlite::quoteIdentifier(QString::fromLatin1(record::kReceivedEarlierTable));
        sqlite::Stmt(db, QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS temp.%1 (flag)").arg(earlier)).step();
        QStringList values;
        for (const QString& f : fields)
            values << QStringLiteral("NEW.%1").arg(f);
        // A new row's rowid is one past the highest left: runs at or past it
        // are of rows deleted since, and end there. The row then continues
        // the last run, or starts one. Its moment is that of this commit,
        // unless the store says it adds rows received earlier.
        sqlite::Stmt(
            db,
            QStringLiteral("CREATE TEMP TRIGGER central_outbox_feed AFTER INSERT ON %5 BEGIN "
                           "DELETE FROM %4 WHERE first_rowid >= NEW._rowid_; "
                           "UPDATE %4 SET count = NEW._rowid_ - first_rowid WHERE first_rowid + count > NEW._rowid_; "
                           "UPDATE %4 SET count = count + 1 WHERE first_rowid = (SELECT max(first_rowid) FROM %4) "
                           "AND first_rowid + count = NEW._rowid_ AND first_seq + count = (SELECT next_seq FROM %3) "
                           "AND store = (SELECT store FROM %3); "
                           "INSERT INTO %4 (first_rowid, first_seq, count, store) "
                           "SELECT NEW._rowid_, next_seq, 1, store FROM %3 WHERE changes() = 0; "
                           "INSERT INTO %1 (seq, %6, %7) "
                           "SELECT next_seq, %2, CASE WHEN EXISTS (SELECT 1 FROM temp.%8) THEN NULL "
                           "ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now') END FROM %3; "
                           "UPDATE %3 SET next_seq = next_seq + 1; END")
                .arg(outbox, values.join(u','), store, runs, recordTable(), outboxFields(),
                     QString::fromLatin1(record::kRecordedAtColumn), earlier))
            .step();
        db.exec("COMMIT");
    } catch (const sqlite::Error&) {
        rollback(db);
        throw;
    }
    return identity;
}

void waitForSibling(sqlite::Db& db, SiblingWrites* sibling)
{
    if (sibling)
        sqlite3_busy_handler(db.handle(), &siblingBusy, sibling);
    else
        sqlite3_busy_timeout(db.handle(), 0);
}

void waitBriefly(sqlite::Db& db) { sqlite3_busy_handler(db.handle(), &briefBusy, nullptr); }

bool storeWasForwarded(sqlite::Db& db)
{
    sqlite::Stmt read(db, QStringLiteral("SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = ?1"));
    read.bind(1, QVariant(QString::fromLatin1(kStoreTable)));
    read.step();
    const bool made = read.columnInt64(0) > 0;
    read.reset();
    return made;
}

QString storeIdentity(sqlite::Db& db)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT store FROM main.%1 LIMIT 1")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    if (!read.step())
        throw OutboxError(QStringLiteral("record.db has no store identity"));
    const QString id = read.column(0).toString();
    read.reset();
    return id;
}

std::int64_t nextSeq(sqlite::Db& db)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT next_seq FROM main.%1 LIMIT 1")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    if (!read.step())
        throw OutboxError(QStringLiteral("record.db has no store identity"));
    const std::int64_t next = read.columnInt64(0);
    read.reset();
    return next;
}

QString renewIdentity(sqlite::Db& db, std::int64_t fromSeq, std::int64_t toSeq)
{
    const QString identity = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString store = sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable));
    const QString runs = sqlite::quoteIdentifier(QString::fromLatin1(kRunsTable));
    const bool toTheEnd = toSeq == std::numeric_limits<std::int64_t>::max();
    // The run holding seq splits there: rows before it keep their identity.
    auto splitAt = [&](std::int64_t seq) {
        sqlite::Stmt split(
            db,
            QStringLiteral("INSERT INTO main.%1 (first_rowid, first_seq, count, store) "
                           "SELECT first_rowid + (?1 - first_seq), ?1, count - (?1 - first_seq), store FROM main.%1 "
                           "WHERE first_seq < ?1 AND first_seq + count > ?1")
                .arg(runs));
        split.bind(1, seq);
        split.step();
        sqlite::Stmt shorten(
            db,
            QStringLiteral("UPDATE main.%1 SET count = ?1 - first_seq WHERE first_seq < ?1 AND first_seq + count > ?1")
                .arg(runs));
        shorten.bind(1, seq);
        shorten.step();
    };
    try {
        db.exec("BEGIN IMMEDIATE");
        if (toTheEnd) {
            sqlite::Stmt update(db, QStringLiteral("UPDATE main.%1 SET store = ?1, first_seq = ?2").arg(store));
            update.bind(1, QVariant(identity));
            update.bind(2, fromSeq);
            update.step();
        }
        // Rows before fromSeq went under the old identity and are sent again
        // under it, the rest go under the new.
        splitAt(fromSeq);
        if (!toTheEnd)
            splitAt(toSeq + 1);
        sqlite::Stmt rename(
            db, QStringLiteral("UPDATE main.%1 SET store = ?1 WHERE first_seq >= ?2 AND first_seq <= ?3").arg(runs));
        rename.bind(1, QVariant(identity));
        rename.bind(2, fromSeq);
        rename.bind(3, toSeq);
        rename.step();
        db.exec("COMMIT");
    } catch (const sqlite::Error&) {
        rollback(db);
        throw;
    }
    return identity;
}

std::int64_t firstSeq(sqlite::Db& db)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT first_seq FROM main.%1 LIMIT 1")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    if (!read.step())
        throw OutboxError(QStringLiteral("record.db has no store identity"));
    const std::int64_t first = read.columnInt64(0);
    read.reset();
    return first;
}

std::vector<EarlierRuns> earlierIdentities(sqlite::Db& db)
{
    sqlite::Stmt read(
        db,
        QStringLiteral("SELECT store, min(first_seq), max(first_seq + count - 1) FROM main.%1 WHERE store <> "
                       "(SELECT store FROM main.%2) GROUP BY store ORDER BY 2")
            .arg(sqlite::quoteIdentifier(QString::fromLatin1(kRunsTable)),
                 sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    std::vector<EarlierRuns> identities;
    while (read.step())
        identities.push_back({read.column(0).toString(), read.columnInt64(1), read.columnInt64(2)});
    read.reset();
    return identities;
}

std::vector<EarlierRuns> identityRuns(sqlite::Db& db)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT store, first_seq, first_seq + count - 1 FROM main.%1 ORDER BY first_seq")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kRunsTable))));
    std::vector<EarlierRuns> runs;
    while (read.step())
        runs.push_back({read.column(0).toString(), read.columnInt64(1), read.columnInt64(2)});
    read.reset();
    return runs;
}

std::vector<OutboxRow> readSent(sqlite::Db& db, const QString& store, std::int64_t fromSeq, std::int64_t toSeq,
                                int limit)
{
    // The runs first (a few), then each one's stretch of rowids, which
    // SQLite reads by the rowid alone.
    struct Run {
        std::int64_t firstRowid, firstSeq, count;
    };
    std::vector<Run> runs;
    {
        sqlite::Stmt read(
            db,
            QStringLiteral("SELECT first_rowid, first_seq, count FROM main.%1 WHERE store = ?1 AND first_seq <= ?3 "
                           "AND first_seq + count > ?2 ORDER BY first_seq")
                .arg(sqlite::quoteIdentifier(QString::fromLatin1(kRunsTable))));
        read.bind(1, QVariant(store));
        read.bind(2, fromSeq);
        read.bind(3, toSeq);
        while (read.step())
            runs.push_back({read.columnInt64(0), read.columnInt64(1), read.columnInt64(2)});
        read.reset();
    }
    std::vector<OutboxRow> rows;
    if (runs.empty())
        return rows;
    const QStringList fields = dataFields(db);
    sqlite::Stmt read(
        db,
        QStringLiteral("SELECT _rowid_, %1 FROM %2 WHERE _rowid_ BETWEEN ?1 AND ?2 ORDER BY _rowid_ LIMIT ?3")
            .arg(fields.join(u','), recordTable()));
    for (const Run& run : runs) {
        if (int(rows.size()) >= limit)
            break;
        const std::int64_t first = std::max(fromSeq, run.firstSeq);
        const std::int64_t last = std::min(toSeq, run.firstSeq + run.count - 1);
        read.bind(1, run.firstRowid + (first - run.firstSeq));
        read.bind(2, run.firstRowid + (last - run.firstSeq));
        read.bind(3, std::int64_t(limit) - std::int64_t(rows.size()));
        try {
            while (read.step()) {
                rows.push_back(rowOf(read, run.firstSeq + (read.columnInt64(0) - run.firstRowid)));
            }
        } catch (...) {
            read.reset();
            throw;
        }
        read.reset();
    }
    return rows;
}

bool recordedBefore(const QVariant& time, const QDate& horizon)
{
    const std::optional<ReceptionTime> t = storedReceptionTime(time);
    return t && QDate(t->year, t->month, 1) < horizon;
}

std::int64_t firstSeqFrom(sqlite::Db& db, const QDate& horizon)
{
    const QStringList fields = dataFields(db);
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT _rowid_, %1 FROM %2 ORDER BY _rowid_")
                          .arg(fields.at(record::FieldTime - record::kFirstRecordField), recordTable()));
    std::int64_t rowid = -1;
    try {
        while (read.step()) {
            if (!recordedBefore(read.column(1), horizon)) {
                rowid = read.columnInt64(0);
                break;
            }
        }
    } catch (...) {
        read.reset();
        throw;
    }
    read.reset();
    if (rowid < 0)
        return nextSeq(db);
    // The first seq handed out at or after that row (rows numbered before a
    // version that kept runs have none, and are not looked for anyway).
    sqlite::Stmt seq(db,
                     QStringLiteral("SELECT min(first_seq + max(0, ?1 - first_rowid)) FROM main.%1 "
                                    "WHERE first_rowid + count > ?1")
                         .arg(sqlite::quoteIdentifier(QString::fromLatin1(kRunsTable))));
    seq.bind(1, rowid);
    std::int64_t first = 0;
    if (seq.step() && !seq.column(0).isNull())
        first = seq.columnInt64(0);
    else
        first = nextSeq(db);
    seq.reset();
    return first;
}

ServerIdentity rememberedServer(sqlite::Db& db)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT server_id, server_timeline FROM main.%1 LIMIT 1")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    ServerIdentity id;
    if (read.step()) {
        id.systemId = read.column(0).toString();
        id.timeline = read.columnInt64(1);
    }
    read.reset();
    return id;
}

void rememberServer(sqlite::Db& db, const ServerIdentity& server)
{
    sqlite::Stmt update(db,
                        QStringLiteral("UPDATE main.%1 SET server_id = ?1, server_timeline = ?2")
                            .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    update.bind(1, QVariant(server.systemId));
    update.bind(2, server.timeline);
    update.step();
}

QString lastServerWrite(sqlite::Db& db)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT server_written_at FROM main.%1 LIMIT 1")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    QString when;
    if (read.step())
        when = read.column(0).toString();
    read.reset();
    return when;
}

void noteServerWrite(sqlite::Db& db, const QDateTime& when)
{
    sqlite::Stmt update(db,
                        QStringLiteral("UPDATE main.%1 SET server_written_at = ?1")
                            .arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    update.bind(1, QVariant(when.toUTC().toString(Qt::ISODateWithMs)));
    update.step();
}

std::vector<OutboxRow> readOutbox(sqlite::Db& db, std::int64_t afterSeq, int limit)
{
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT seq, %2, %3 FROM main.%1 WHERE seq > ?1 ORDER BY seq LIMIT ?2")
                          .arg(sqlite::quoteIdentifier(QString::fromLatin1(kOutboxTable)), outboxFields(),
                               QString::fromLatin1(record::kRecordedAtColumn)));
    read.bind(1, afterSeq);
    read.bind(2, std::int64_t(limit));
    std::vector<OutboxRow> rows;
    rows.reserve(std::size_t(limit));
    try {
        while (read.step()) {
            OutboxRow row = rowOf(read, read.columnInt64(0));
            row.recordedAt = read.column(1 + record::kRecordFieldCount);
            rows.push_back(std::move(row));
        }
    } catch (...) {
        read.reset();
        throw;
    }
    read.reset();
    return rows;
}

std::int64_t lastRemoved(sqlite::Db& db)
{
    sqlite::Stmt read(
        db,
        QStringLiteral("SELECT coalesce((SELECT min(seq) FROM main.%1), (SELECT next_seq FROM main.%2)) - 1")
            .arg(sqlite::quoteIdentifier(QString::fromLatin1(kOutboxTable)),
                 sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    read.step();
    const std::int64_t seq = read.columnInt64(0);
    read.reset();
    return seq;
}

std::int64_t outboxCount(sqlite::Db& db, std::int64_t afterSeq)
{
    // The numbers have no gaps: the first fill numbers the rows from 1, the
    // feed gives each row the next one in the row's own transaction, and
    // rows leave only from the oldest end.
    return std::max<std::int64_t>(0, nextSeq(db) - 1 - afterSeq);
}

void removeForwarded(sqlite::Db& db, std::int64_t lastSeq)
{
    try {
        db.exec("BEGIN IMMEDIATE");
        sqlite::Stmt remove(db,
                            QStringLiteral("DELETE FROM main.%1 WHERE seq <= ?1")
                                .arg(sqlite::quoteIdentifier(QString::fromLatin1(kOutboxTable))));
        remove.bind(1, lastSeq);
        remove.step();
        db.exec("COMMIT");
    } catch (const sqlite::Error&) {
        rollback(db);
        throw;
    }
}

} // namespace tarnwick::central
