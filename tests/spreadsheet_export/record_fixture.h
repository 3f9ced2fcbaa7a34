/*
 * Builds the SQLite record databases that the export tests read. A test creates a database first,
 * then adds rows singly or as a generated run, and can read an output file back as bytes to
 * compare.
 */
#pragma once

#include <cstdint>

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "db/sqlite_db.h"
#include "record_table.h"

namespace tarnwick::test {

// A record.db laid out as the program creates it.
inline sqlite::Db createRecordDb(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
    // WAL mode is stored in the database file, so later connections to it use the log too.
    db.exec("PRAGMA journal_mode=WAL");
    makeRecordTable(db);
    return db;
}

// Fields 1 to 6 of one row.
inline void insertRecord(const sqlite::Db& db, const QVariantList& fields)
{
    sqlite::Stmt insert(db,
                        QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                       "reading4) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    // SQLite numbers parameters from 1, so fields[0] goes to ?1.
    for (int i = 0; i < fields.size(); ++i)
        insert.bind(i + 1, fields[i]);
    insert.step();
}

// The record a generated row n holds: one second apart, readings from n.
inline QVariantList generatedRecord(std::int64_t n)
{
    const QDateTime start(QDate(2024, 1, 1), QTime(0, 0));
    // Row 3 is "20240101000003", 3, 0.3, 3, "FAIL", 6.
    return {
        start.addSecs(n).toString(QStringLiteral("yyyyMMddhhmmss")),  qlonglong(n),    double(n) / 10, qlonglong(n % 7),
        n % 3 == 0 ? QStringLiteral("FAIL") : QStringLiteral("PASS"), qlonglong(n * 2)};
}

// Rows first..first+count-1, in one transaction.
inline void insertGenerated(sqlite::Db& db, std::int64_t first, std::int64_t count)
{
    db.exec("BEGIN");
    sqlite::Stmt insert(db,
                        QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                       "reading4) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    for (std::int64_t n = first; n < first + count; ++n) {
        const QVariantList fields = generatedRecord(n);
        for (int i = 0; i < fields.size(); ++i)
            insert.bind(i + 1, fields[i]);
        insert.step();
        // A stepped statement must be reset before it takes the next row's values.
        insert.reset();
    }
    db.exec("COMMIT");
}

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    // An unreadable file gives the same empty result as an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace tarnwick::test
