#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "db/sqlite_db.h"
#include "store/store_error.h"

namespace tarnwick {

// Rows the store could not take, kept in an SQLite file of their own until
// they can be added to it: at exit while record.db refuses writes, and while
// rows wait in memory for longer than memory should hold them.
//
// The file is "record-unsaved-yyyymmdd-hhmmss.db" beside record.db, with a
// table "data" of the store's fields by position, so that anyone can open
// it. It carries no rule of the store's table: a rescue store must never
// refuse a row the program kept; the rules apply when the rows are added to
// the store. Each file has a UUID, which the store notes in the transaction
// that adds its rows, so that a file can never be added twice.
class RescueStore {
public:
    struct Column {
        QString name;
        QString type; // the declared type; empty when it is none, or not a plain type name
    };
    struct Row {
        std::int64_t id = 0; // the row's place in the file, from 1
        std::vector<QVariant> values; // by field position; position 0 is never kept
    };

    RescueStore() = default;
    RescueStore(RescueStore&&) noexcept = default;
    RescueStore& operator=(RescueStore&&) noexcept = default;

    using RowSource = std::function<void(std::size_t index, std::vector<QVariant>& values)>;

    // A new file holding count rows (rowAt as for append), on disk before it
    // returns, in folder, or in fallbackFolder where anything in folder fails
    // (making the file, writing its rows, syncing them): a folder whose disk
    // fills up halfway takes none of them, and its partial file is removed.
    // Throws StoreError with both reasons when neither can (as every
    // member here that can fail throws StoreError, SQLite's reasons too).
    // storePath names the store the rows belong to.
    static RescueStore create(const QString& folder, const QString& fallbackFolder, const QString& storePath,
                              const std::vector<Column>& columns, std::size_t count = 0, const RowSource& rowAt = {});
    // A file left by an earlier run. Throws StoreError when it is not a
    // rescue store that can be read and written.
    static RescueStore open(const QString& path);

    // The rescue stores in these folders, oldest first.
    static QStringList findIn(const QStringList& folders);
    // $XDG_STATE_HOME/tarnwick, or ~/.local/state/tarnwick.
    static QString fallbackFolder();
    // The columns of the store's table, or the program's own seven fields
    // where they cannot be read.
    static std::vector<Column> columnsOf(sqlite::Db& store, const QString& table);

    bool isOpen() const { return db_.isOpen(); }
    QString path() const { return path_; }
    QString uuid() const { return uuid_; }
    // The store the rows belong to, as it was named when they were kept.
    QString storePath() const { return storePath_; }
    int fieldCount() const { return fieldCount_; }
    // Rows in the file.
    std::int64_t count() const { return count_; }

    // Appends count rows in one transaction, on disk before it returns;
    // rowAt(i, values) gives row i's values by field position (position 0
    // and null values are not kept). Throws StoreError; then no row was added.
    void append(std::size_t count, const RowSource& rowAt);
    // The ids of the rows in the file as runs of consecutive ids (first,
    // last), in order: copies of one file share their identity and ids.
    std::vector<std::pair<std::int64_t, std::int64_t>> idRuns();
    // Up to limit rows after the row afterId, in order.
    std::vector<Row> read(std::int64_t afterId, std::size_t limit);
    // Drops the rows up to and including id: they are in the store now.
    void removeUpTo(std::int64_t id);
    // Closes the file and deletes it, with its journal.
    void removeFile();
    // Closes the file and leaves it where it is.
    void close();

private:
    void countRows();

    sqlite::Db db_;
    QString path_;
    QString uuid_;
    QString storePath_;
    int fieldCount_ = 0;
    std::int64_t count_ = 0;
};

} // namespace tarnwick
