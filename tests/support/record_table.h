#pragma once

#include <cstdint>

#include <QString>

#include "db/sqlite_db.h"

struct sqlite3;

namespace tarnwick::test {

// The table "data" as the program creates it, on a connection of the
// caller's; every test and benchmark that needs the program's table makes it
// here.
void makeRecordTable(sqlite3* db);
void makeRecordTable(const sqlite::Db& db);
// The same as one statement, for files made statement by statement.
QString recordTableStatement();

// Appends count rows in one statement: row n (from 1) holds reading0 n and
// the verdict "FAIL" where failEvery > 0 divides n, else "PASS"; the other
// fields are the same in every row (time 20261222080000, reading1 0.1,
// reading2 2, reading4 3).
void seedRecords(const sqlite::Db& db, std::int64_t count, std::int64_t failEvery = 0);

// The rows of a table of the store: on the caller's connection, or read from
// the file at path on a connection of its own.
std::int64_t rowCount(const sqlite::Db& db, const QString& table = QStringLiteral("data"));
std::int64_t storedRows(const QString& path, const QString& table = QStringLiteral("data"));

} // namespace tarnwick::test
