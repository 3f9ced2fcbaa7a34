#include "central_link/outbox.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <sqlite3.h>

#include <QStringList>
#include <QUuid>

#include "common/control_error.h"

namespace tarnwick::central {

namespace {

// Fields 1 to 6 of "data" by position, whatever their names.
QStringList dataFields(sqlite::Db& db)
{
    sqlite::Stmt probe(db, QStringLiteral("SELECT * FROM main.data LIMIT 0"));
    if (probe.columnCount() < 7)
        throw ControlError(QStringLiteral("table \"data\" has %1 fields; at least 7 are needed").arg(probe.columnCount()));
    QStringList names;
    for (int i = 1; i <= 6; ++i)
        names << sqlite::quoteIdentifier(probe.columnName(i));
    return names;
}

void rollback(sqlite::Db& db)
{
    if (sqlite3_get_autocommit(db.handle()) == 0) {
        try {
            db.exec("ROLLBACK");
        } catch (const ControlError&) {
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
    QString identity;
    try {
        db.exec("BEGIN IMMEDIATE");
        // Values go as stored: no column types, so nothing is converted on the way.
        sqlite::Stmt(db, QStringLiteral("CREATE TABLE IF NOT EXISTS main.%1 (seq INTEGER PRIMARY KEY, time, reading0, "
                                        "reading1, reading2, result, reading4)")
                             .arg(outbox))
            .step();
        sqlite::Stmt(db, QStringLiteral("CREATE TABLE IF NOT EXISTS main.%1 (store TEXT NOT NULL, next_seq INTEGER NOT NULL)")
                             .arg(store))
            .step();
        sqlite::Stmt read(db, QStringLiteral("SELECT store FROM main.%1 LIMIT 1").arg(store));
        if (read.step()) {
            identity = read.column(0).toString();
            read.reset();
        } else {
            read.reset();
            // First use with a server: the rows already kept go too, oldest
            // first, numbered from 1 in rowid order.
            sqlite::Stmt(db, QStringLiteral("INSERT INTO main.%1 (seq, time, reading0, reading1, reading2, result, reading4) "
                                            "SELECT row_number() OVER (ORDER BY _rowid_), %2 FROM main.data ORDER BY _rowid_")
                                 .arg(outbox, fields.join(u',')))
                .step();
            identity = QUuid::createUuid().toString(QUuid::WithoutBraces);
            sqlite::Stmt make(db, QStringLiteral("INSERT INTO main.%1 (store, next_seq) VALUES (?1, "
                                                 "(SELECT coalesce(max(seq), 0) + 1 FROM main.%2))")
                                      .arg(store, outbox));
            make.bind(1, QVariant(identity));
            make.step();
        }
        // Statements inside a trigger name tables without their database;
        // temp has no such tables, so these are main's.
        db.exec("DROP TRIGGER IF EXISTS temp.central_outbox_feed");
        QStringList values;
        for (const QString& f : fields)
            values << QStringLiteral("NEW.%1").arg(f);
        sqlite::Stmt(db, QStringLiteral("CREATE TEMP TRIGGER central_outbox_feed AFTER INSERT ON main.data BEGIN "
                                        "INSERT INTO %1 (seq, time, reading0, reading1, reading2, result, reading4) "
                                        "SELECT next_seq, %2 FROM %3; "
                                        "UPDATE %3 SET next_seq = next_seq + 1; END")
                             .arg(outbox, values.join(u','), store))
            .step();
        db.exec("COMMIT");
    } catch (const ControlError&) {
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

QString storeIdentity(sqlite::Db& db)
{
    sqlite::Stmt read(db, QStringLiteral("SELECT store FROM main.%1 LIMIT 1").arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    if (!read.step())
        throw ControlError(QStringLiteral("record.db has no store identity"));
    const QString id = read.column(0).toString();
    read.reset();
    return id;
}

std::int64_t nextSeq(sqlite::Db& db)
{
    sqlite::Stmt read(db, QStringLiteral("SELECT next_seq FROM main.%1 LIMIT 1").arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    if (!read.step())
        throw ControlError(QStringLiteral("record.db has no store identity"));
    const std::int64_t next = read.columnInt64(0);
    read.reset();
    return next;
}

QString renewIdentity(sqlite::Db& db)
{
    const QString identity = QUuid::createUuid().toString(QUuid::WithoutBraces);
    sqlite::Stmt update(db, QStringLiteral("UPDATE main.%1 SET store = ?1").arg(sqlite::quoteIdentifier(QString::fromLatin1(kStoreTable))));
    update.bind(1, QVariant(identity));
    update.step();
    return identity;
}

std::vector<OutboxRow> readOutbox(sqlite::Db& db, std::int64_t afterSeq, int limit)
{
    sqlite::Stmt read(db, QStringLiteral("SELECT seq, time, reading0, reading1, reading2, result, reading4 FROM main.%1 "
                                         "WHERE seq > ?1 ORDER BY seq LIMIT ?2")
                              .arg(sqlite::quoteIdentifier(QString::fromLatin1(kOutboxTable))));
    read.bind(1, afterSeq);
    read.bind(2, std::int64_t(limit));
    std::vector<OutboxRow> rows;
    rows.reserve(std::size_t(limit));
    try {
        while (read.step()) {
            OutboxRow row;
            row.seq = read.columnInt64(0);
            row.time = read.column(1);
            row.reading0 = read.column(2);
            row.reading1 = read.column(3);
            row.reading2 = read.column(4);
            row.result = read.column(5);
            row.reading4 = read.column(6);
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
    sqlite::Stmt read(db, QStringLiteral("SELECT coalesce((SELECT min(seq) FROM main.%1), (SELECT next_seq FROM main.%2)) - 1")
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
        sqlite::Stmt remove(db, QStringLiteral("DELETE FROM main.%1 WHERE seq <= ?1").arg(sqlite::quoteIdentifier(QString::fromLatin1(kOutboxTable))));
        remove.bind(1, lastSeq);
        remove.step();
        db.exec("COMMIT");
    } catch (const ControlError&) {
        rollback(db);
        throw;
    }
}

} // namespace tarnwick::central
