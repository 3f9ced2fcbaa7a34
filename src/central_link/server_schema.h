#pragma once

#include <QByteArray>

namespace tarnwick::central {

// What the program makes on the server together with station_records, in
// the transaction that creates the table: the indexes, views and policies of the
// server schema shipped as sql/server_schema.sql, taken from that very file
// (built in), so the engineer's file and the program's tables never drift
// apart. Statements separated by semicolons, ready to follow the CREATE
// TABLE in one simple query.
QByteArray schemaMadeWithTable();

} // namespace tarnwick::central
