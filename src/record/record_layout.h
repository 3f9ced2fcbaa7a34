#pragma once

// Where the test records live and how a row of them is laid out. The store
// creates and reads the table by these, the export reads it by them, and the
// tests and benchmarks make their tables from them, so the layout is written
// down once. Free of any other part of the program, so that the export can
// use it without depending on the record store itself; record_time.h beside
// it says what a row's time text is.

namespace tarnwick::record {

// The database file, in the program's own directory.
inline constexpr char kStoreFile[] = "record.db";
// The table of records in it.
inline constexpr char kTable[] = "data";

// A row of the table by field position; the fields' names and types are the
// file's own, and only their order counts.
enum Field : int {
    FieldId = 0, // the database's own key: never written, hidden in the grid, not exported
    FieldTime = 1,
    FieldReading0 = 2,
    FieldReading1 = 3,
    FieldReading2 = 4,
    FieldResult = 5,
    FieldReading4 = 6,
};

// The verdict texts of field FieldResult: reading 3 of 0 passes, any other fails.
inline constexpr char kPass[] = "PASS";
inline constexpr char kFail[] = "FAIL";

// Every field the program writes; a table may have more of its own.
inline constexpr int kFieldCount = 7;
// Fields 1 to 6 hold the record itself.
inline constexpr int kFirstRecordField = FieldTime;
inline constexpr int kRecordFieldCount = kFieldCount - kFirstRecordField;

// An existing table serves when it has at least the program's fields.
constexpr bool hasEnoughFields(int fields) { return fields >= kFieldCount; }

// The table the program creates where the file has none.
inline constexpr char kCreateTable[] = "CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, "
                                       "reading1 REAL, reading2 INTEGER, result TEXT, reading4 INTEGER)";

} // namespace tarnwick::record
