#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "db/sqlite_db.h"
#include "spreadsheet_export/export_common.h"
#include "spreadsheet_export/time_range.h"

namespace tarnwick::spreadsheet::detail {

// The snapshot of the table "data" an export writes, read through a
// connection of the export's own: fields 1 to 6 of the rows in range, in
// rowid order. Throws Failure with an operator message.
//
// Read-only, as SQLite shares a file with its writers. Where that cannot be
// done because the folder takes no shared memory file beside the store (a
// read-only share, another account's folder, read-only media), a store with
// no log beside it is read as a file that does not change; whether it
// really did not is asked once every row is read (unchangedWhileRead).
class RecordSource {
public:
    RecordSource(const QString& path, const TimeRange& range);

    const QStringList& names() const { return names_; }
    // Rows of the snapshot in range, counted before the first is read.
    std::uint64_t total() const { return total_; }
    // Rows of the snapshot a range leaves out whatever its ends, since their
    // time field holds no time of reception; 0 for all records.
    std::uint64_t leftOut() const { return leftOut_; }
    const sqlite::Stmt& row() const { return rows_; }
    int columns() const { return int(names_.size()); }

    bool next();

    // Lets writers on other connections checkpoint past the snapshot again.
    void release();

    // False when the store was read without locks and a writer has come
    // since: the rows read may mix two states of the file, and the export
    // is to be made again.
    bool unchangedWhileRead() const;
    // The log beside the store that a writer keeps while it has the file
    // open (-wal, or -journal while it writes), if there is one.
    QString writersLog() const;

private:
    struct FileState {
        std::uint64_t device = 0, inode = 0;
        std::int64_t size = 0, modified = 0, changed = 0; // times in ns
        friend bool operator==(const FileState&, const FileState&) = default;
    };
    static std::optional<FileState> stateOf(const QString& path);
    void read();
    Failure openFailure(const sqlite::Error& e) const;
    Failure readFailure(const sqlite::Error& e) const;
    void readDefinition();
    QString whereClause() const;
    void bindRange(sqlite::Stmt& statement) const;
    void prepareRows();
    QString rowidName() const;

    QString path_;
    TimeRange range_;
    sqlite::Db db_;
    sqlite::Stmt rows_;
    QStringList allNames_;
    QStringList names_;
    bool hasRowid_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t leftOut_ = 0;
    // Set when the store is read without locks: the file as it was before.
    std::optional<FileState> unlockedState_;
};

// What an export says when the store cannot be read safely where it is;
// log is the writer's log beside it, if one is there.
Failure storeInUse(const QString& path, const QString& log);

} // namespace tarnwick::spreadsheet::detail
