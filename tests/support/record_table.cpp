/*
 * Makes, fills and counts the program's table, with the create statement taken from the record
 * layout so that it is written in one place.
 */
#include "record_table.h"

#include <stdexcept>
#include <string>

#include <sqlite3.h>

#include "record/record_layout.h"

namespace tarnwick::test {

void makeRecordTable(sqlite3* db)
{
    char* error = nullptr;
    if (sqlite3_exec(db, record::kCreateTable, nullptr, nullptr, &error) != SQLITE_OK) {
        // The message is allocated by SQLite and may be null, so it is copied before being freed.
        const std::string reason = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("cannot make the table: " + reason);
    }
}

void makeRecordTable(const sqlite::Db& db) { makeRecordTable(db.handle()); }

QString recordTableStatement() { return QString::fromLatin1(record::kCreateTable); }

void seedRecords(const sqlite::Db& db, std::int64_t count, std::int64_t failEvery)
{
    // The first WHERE makes a count of 0 insert nothing. With failEvery 3, rows 3, 6 and 9 get
    // FAIL; with 0, every row gets PASS.
    sqlite::Stmt fill(
        db,
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                       "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                       "SELECT '20261222080000', i, 0.1, 2, "
                       "CASE WHEN ?2 > 0 AND i % ?2 = 0 THEN 'FAIL' ELSE 'PASS' END, 3 FROM n"));
    fill.bind(1, count);
    fill.bind(2, failEvery);
    fill.step();
}

std::int64_t rowCount(const sqlite::Db& db, const QString& table)
{
    // A table name cannot be a bound parameter, so it is quoted into the text.
    sqlite::Stmt count(db, QStringLiteral("SELECT count(*) FROM %1").arg(sqlite::quoteIdentifier(table)));
    count.step();
    return count.columnInt64(0);
}

std::int64_t storedRows(const QString& path, const QString& table)
{
    const sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    return rowCount(db, table);
}

} // namespace tarnwick::test
