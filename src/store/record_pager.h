#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "db/sqlite_db.h"
#include "store/row_cache.h"
#include "store/rowid_index.h"

namespace tarnwick {

// Reads the store's table for a view: its fields, where each page of rows
// starts (by rowid, so gaps left by another program's deletes cost nothing)
// and the rows of a page. It holds no statement open between calls, so the
// WAL can be reset while the program runs.
class RecordPager {
public:
    static constexpr int kPageRows = 256;

    explicit RecordPager(sqlite::Db& db) : db_(db) { }

    // Reads the table's fields and, unless nobody changed the table since it
    // was last read, where its pages start. Throws sqlite::Error and is
    // closed then.
    void read(const QString& table);
    // Lets go of the table; the index is kept, so that reading the same table
    // again costs nothing when nobody touched it.
    void close();
    // The connection is about to change: the index tells nothing about the next one.
    void forgetIndex();
    bool isOpen() const { return open_; }
    QString table() const { return table_; }

    const QStringList& fieldNames() const { return fieldNames_; }
    int fieldCount() const { return int(fieldNames_.size()); }
    std::int64_t rowCount() const { return index_.count(); }

    // A page of rows: field 0 first, as stored.
    RowPage fetchPage(std::int64_t page);

    // This connection appended the row with this rowid.
    void appended(std::int64_t rowid) { index_.append(rowid); }
    // This connection emptied the table.
    void emptied();
    // After this connection changed the table and kept the index in step;
    // cheap enough for every commit.
    void restampAfterOwnChange();

private:
    // What tells whether the table can have changed since the index was
    // built: another connection's commit moves data_version, this one's own
    // changes move total_changes, a change of columns moves schema_version.
    struct Stamp {
        std::int64_t dataVersion = -1;
        std::int64_t schemaVersion = -1;
        std::int64_t ownChanges = -1;
        bool operator==(const Stamp&) const = default;
    };
    Stamp currentStamp() const;
    void loadFields();
    void rebuildIndex();

    sqlite::Db& db_;
    bool open_ = false;
    QString table_;
    QStringList fieldNames_;
    RowidIndex index_ {kPageRows};
    // Set while index_ matches the table.
    std::optional<Stamp> indexStamp_;
    QString indexTable_;
    sqlite::Stmt pageQuery_;
};

} // namespace tarnwick
