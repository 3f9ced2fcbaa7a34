#pragma once

#include <utility>
#include <vector>

#include <QByteArray>

namespace tarnwick::central {

// The server's schema is sql/server_schema.sql, built into the program: the
// engineer's file and the tables the program makes itself never drift apart,
// since the program takes what it makes from that very file.

// What the program makes on the server together with station_records, in
// the transaction that creates the table: the months, indexes, views and
// policies between the file's markers. Statements separated by semicolons,
// ready to follow the CREATE TABLE in one simple query.
QByteArray schemaMadeWithTable();

// The file's CREATE TABLE statement of table (station_records,
// station_status, station_logins), without its comments; empty when the
// file has none.
QByteArray createTableStatement(QByteArrayView table);

// station_records' columns as the file defines them, in its order: each
// column's name and its whole definition ("time timestamp"); the key and
// other constraints left out.
std::vector<std::pair<QByteArray, QByteArray>> recordColumns();

// The session's temporary table each batch is copied into, with the
// columns the program forwards (record::kForwardedColumns, recorded_at and
// month) defined as station_records defines them in the file; empty when
// the file lacks one of them.
QByteArray createIncomingTable();

} // namespace tarnwick::central
