#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include <QString>
#include <QStringList>
#include <QVariantList>

#include "db/sqlite_db.h"
#include "trend/trend_reducer.h"

namespace tarnwick::trend {

// Why the store could not be read for a trend: what went wrong, and
// SQLite's own words for it where it gave some; the window words it.
class TrendError : public std::runtime_error {
public:
    enum class Kind {
        CannotOpen, // the file cannot be opened for reading
        NoTable, // it holds no table "data" of the program's fields
        NoRowOrder, // "data" is a view or a table without rowid: no "rows after"
        CannotRead // a read failed
    };
    TrendError(Kind kind, const QString& reason)
        : std::runtime_error(reason.toStdString()), kind_(kind), reason_(reason)
    {
    }
    Kind kind() const noexcept { return kind_; }
    const QString& reason() const noexcept { return reason_; }

private:
    Kind kind_;
    QString reason_;
};

// The table "data" of a store file, read for a trend on a read-only
// connection of its own (SQLite shares the file with the program's writer
// and with other programs), by rowid, so that the rows committed since the
// last read are those after its last rowid. Fields by position, as the
// export reads them. For one thread at a time; each read is one snapshot
// and holds none between reads, so the writer's checkpoints go on.
//
// A pass by rowid with the time text parsed here is the whole reduction:
// no summary is kept beside the records. reduceStore reads the parts of a
// large table at once on connections of their own (bench_trend).
class TrendSource {
public:
    // Throws TrendError when the file cannot be opened or holds no table "data".
    explicit TrendSource(const QString& path);

    // Feeds every row after rowid `after` to reducer in rowid order, and
    // returns the last rowid read (`after` when none was). cancelled is
    // asked every few thousand rows; when it says so, the read stops
    // there and what was fed so far stays fed. Throws TrendError.
    std::int64_t feed(TrendReducer& reducer, std::int64_t after, const std::function<bool()>& cancelled = {});
    // The same for the rows after `after` up to rowid `upTo`.
    std::int64_t feed(TrendReducer& reducer, std::int64_t after, std::int64_t upTo,
                      const std::function<bool()>& cancelled);
    // The same, each row to sink in place of a reducer's add.
    std::int64_t feed(const std::function<void(const TrendRow&)>& sink, std::int64_t after, std::int64_t upTo,
                      const std::function<bool()>& cancelled);
    // The greatest rowid in the table now, 0 for none.
    std::int64_t lastRowid();

    // The table's own names for fields 1 to 6 (time to reading4), which the
    // grid's header shows.
    const QStringList& names() const { return names_; }
    // Fields 1 to 6 of the row of rowid as stored, in the order of names().
    // Throws TrendError, CannotRead also when no row has that rowid.
    QVariantList recordAt(std::int64_t rowid);

private:
    void readDefinition(const QString& path, sqlite::Db::Mode mode, QStringList* names, bool* hasRowid);
    template <class Sink>
    std::int64_t feedTo(Sink& sink, std::int64_t after, std::int64_t upTo, const std::function<bool()>& cancelled);

    sqlite::Db db_;
    QStringList names_; // fields 1 to 6
    QString table_;
    QString rowid_;
    QString select_;
};

// The rows of the store at path up to its last rowid now, reduced as a
// TrendReducer of range and columns: in up to `threads` parts of the rowids
// read at the same time, each on a TrendSource of its own, and merged in
// rowid order. cancelled is asked every few thousand rows by each part (on
// its thread); when it says so, the result is incomplete and meaningless.
// Throws TrendError.
TrendReducer reduceStore(const QString& path, const TrendRange& range, int columns, int threads,
                         const std::function<bool()>& cancelled = {});

// The parts reduceStore uses for a table of a number of rowids: one for a
// small table, else one for every so many rows up to threads.
int readParts(std::int64_t rowids, int threads);

// A stored reading in column of s's current row as the trend draws it:
// kNoValue for a NULL or a text, which no plot can place.
double storedValue(sqlite3_stmt* s, int column);

} // namespace tarnwick::trend
