#pragma once

// Where the test records live and how a row of them is laid out. The store
// creates and reads the table by these, the export reads it by them, the
// outbox copies rows and the forwarder sends them by them, and the tests and
// benchmarks make their tables from them, so the layout is written down once. Free of any other part of the program, so
// that the export can use it without depending on the record store itself; record_time.h beside it says what a row's
// time text is.

#include <array>
#include <string_view>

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

// The names the program gives fields 1 to 6 where it makes a table: in
// "data" when the file has none, and in the copies the outbox keeps of each
// row. A table made by someone else may name its fields otherwise; it is
// read by position.
inline constexpr std::array<const char*, kRecordFieldCount> kRecordFieldNames
    = {"time", "reading0", "reading1", "reading2", "result", "reading4"};

// The table the program creates where the file has none.
inline constexpr char kCreateTable[] = "CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, "
                                       "reading1 REAL, reading2 INTEGER, result TEXT, reading4 INTEGER)";

// Forwarded only, on the server: which station and which of its stores a
// row comes from and its number there (the key), the time field both as a
// timestamp and as the text it was stored as, then the other fields under
// their own names.
inline constexpr char kForwardedColumns[]
    = "station, store, seq, time, time_text, reading0, reading1, reading2, result, reading4";

// Forwarded only, and only where the server's table has it (one made by an
// older version has not): the moment of the row's local commit in UTC, with
// milliseconds, as the outbox takes it in the row's own transaction.
inline constexpr char kRecordedAtColumn[] = "recorded_at";

// A TEMP table of the store's own connection that holds a row while, and
// only while, the store adds rows it received earlier than now: the rows of
// a rescue store, received before record.db would take them, perhaps at an
// earlier run. The outbox's feed gives such rows no moment of local commit
// (the commit's time is not when they came); the live rows, in every other
// commit, get theirs.
//
// A table rather than a flag the store would hand over in code: the store
// and the outbox share only this name (neither part depends on the other),
// the row is written inside the transaction that adds the rows, so a commit
// rolled back takes it away with them, and the feed's look at it for each
// row is a read of an empty table. Both make it (one column, never read)
// where it is not yet, as either may come first on the connection.
inline constexpr char kReceivedEarlierTable[] = "rows_received_earlier";

namespace detail {
// Whether each of the names appears in text as a word, in order (checked at
// compile time, so the lists above cannot drift apart). By index rather than
// string_view::find, which GCC cannot evaluate at compile time under ASan.
constexpr bool namesInOrder(std::string_view text)
{
    auto isWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    std::size_t from = 0;
    for (const std::string_view name : kRecordFieldNames) {
        bool found = false;
        for (; !found && from + name.size() <= text.size(); ++from) {
            const std::size_t end = from + name.size();
            found = text.substr(from, name.size()) == name && (from == 0 || !isWord(text[from - 1]))
                && (end == text.size() || !isWord(text[end]));
        }
        if (!found)
            return false;
        from += name.size() - 1;
    }
    return true;
}
} // namespace detail
static_assert(detail::namesInOrder(kCreateTable));
static_assert(detail::namesInOrder(kForwardedColumns));

} // namespace tarnwick::record
