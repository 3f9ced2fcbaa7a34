#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "store/rescue_store.h"
#include "store/row_cache.h"
#include "store/rowid_index.h"
#include "db/sqlite_db.h"

class QTimer;

namespace tarnwick {

enum AffectEnum : int {
    adAffectCurrent = 1,
    adAffectAll = 3
};

class Recordset;

// One field of the record set's current row, as Fields(n) hands it out.
class Field {
public:
    Field(Recordset& recordset, int position) : recordset_(recordset), position_(position) { }
    QVariant Value() const;
    void setValue(const QVariant& value);

private:
    Recordset& recordset_;
    int position_;
};

// A record set over one table of an SQLite connection.
//
// New rows are queued by Update and committed together at the end of the
// event loop's turn: one transaction per turn keeps up with a slow disk, and
// no row is left unwritten once the program waits for input again. A commit
// that fails (locked, full, read-only) keeps its rows and retries on a timer;
// the rows are never dropped.
//
// Reads for a view go page by page over rowid ranges and hold no statement
// open between calls, so the WAL can be reset while the program runs.
class Recordset : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageRows = 256;

    Recordset(sqlite::Db& db, QObject* parent = nullptr);
    ~Recordset() override;

    // Over the table named by source; Open with no source reopens the last one.
    void Open(const QString& source = QString());
    void Close();
    bool isOpen() const { return open_; }
    QString Source() const { return source_; }

    int fieldCount() const { return int(fieldNames_.size()); }
    const QStringList& fieldNames() const { return fieldNames_; }

    // Rows in the table, committed ones; rows still waiting for a commit are
    // counted by pendingCount.
    std::int64_t RecordCount() const;

    void AddNew();
    Field Fields(int position) { return Field(*this, position); }
    void Update();

    void MoveFirst();
    void MoveLast();
    void Delete(int affect = adAffectCurrent);
    // The record set writes through to its file; Save has nothing to add.
    void Save() { }

    // Commits every queued row in one transaction. Returns false and keeps
    // the rows on failure (see lastWriteError).
    // reopen: a closed record set is opened again first (the retry timer's
    // attempts).
    bool commitPending(bool reopen = false);
    std::size_t pendingCount() const { return pending_.size(); }
    // Rows not yet in the table: those in memory and those in rescue stores.
    std::int64_t waitingCount() const;

    // Past this many rows waiting in memory, they go to a rescue store, so
    // that a lock held for days never exhausts memory.
    static constexpr std::size_t kDefaultWaitingLimit = 100000;
    void setWaitingLimit(std::size_t rows) { waitingLimit_ = std::max<std::size_t>(1, rows); }
    // Where rescue stores are made (the store's folder, else fallback) and
    // the store they belong to.
    void setRescueFolders(const QString& folder, const QString& fallback, const QString& storePath);
    // A rescue store left by an earlier run: its rows go into the table
    // before any row kept since, and its file is deleted once they are in.
    void addRescueStore(RescueStore store);
    // Every row waiting in memory into a rescue store, on disk before it
    // returns. False, with the rows still in memory, when none can be written
    // (see rescueFailed).
    bool rescueWaitingRows();
    // The rescue stores still holding rows, oldest first.
    QStringList rescuePaths() const;
    // Lets go of every waiting row at the end of the program: rescue stores
    // stay on disk as they are, rows in memory are dropped.
    void abandonWaiting();
    QString lastWriteError() const { return writeError_; }
    // SQLite's extended result code of the failure lastWriteError describes.
    int lastWriteErrorCode() const { return writeErrorCode_; }

    // Told of every row a commit has written, in the order of the table,
    // before rowsAppended reports them; rows the table refused are not told.
    using CommitObserver = std::function<void(const std::vector<QVariant>& values)>;
    void setCommitObserver(CommitObserver observer) { commitObserver_ = std::move(observer); }

    // Reads a page of rows for a view: field 0 first, as stored.
    RowPage fetchPage(std::int64_t page);

    // The delay before a failed commit is tried again; tests shorten it.
    void setRetryInterval(int milliseconds);

    // A row for a record set that is closed: values for the fields from
    // firstPosition on, by position. It waits with the other rows and is
    // written once the record set is open again, which the retry timer tries.
    void keepRow(int firstPosition, const std::vector<QVariant>& values);
    // The connection is about to change: the index tells nothing about the next one.
    void forgetIndex();

    // How long commits must pause before the log is copied into the file.
    static constexpr int kQuietMs = 1000;

signals:
    void aboutToReset();
    void resetDone();
    // Rows [first, first + count) were committed and can be read.
    void rowsAppended(std::int64_t first, std::int64_t count);
    void pendingChanged(std::size_t pending);
    // A commit failed; the rows wait and the commit is retried. code is
    // SQLite's extended result code, 0 when reason is the program's own words.
    void writeFailed(const QString& reason, std::size_t pending, int code);
    // Commits succeed again after a failure.
    void writeRecovered();
    // The table refused a field's value (a rule of its own); rows are written
    // without that field. Said once per field.
    void fieldRefused(const QString& field, const QString& reason);
    // The table refused rows whole, even without the fields it refuses: they
    // are not kept, since it would refuse them again. reason is SQLite's.
    void rowsRefused(std::size_t rows, const QString& reason);
    // The open file is no longer the one at its path: rows wait until the
    // store is opened there again.
    void fileMoved();
    // Rows wait and the record set has no connection to open again with.
    void connectionNeeded();
    // The record set opened itself again (or tried) so that waiting rows
    // could be written; the grid reads it anew.
    void reopened();
    // The rows of the rescue store at path are in the table now (rows of
    // them, the rest refused by the table) and the file is gone.
    // earlierRun: the file was left by an earlier run of the program.
    void rescueAdded(std::int64_t rows, const QString& path, bool earlierRun);
    // A rescue store cannot be added (damaged, or not one): it is left as it is.
    void rescueRefused(const QString& path, const QString& reason);
    // Rows could not be written to a rescue store; they stay in memory.
    void rescueFailed(const QString& reason);

private:
    friend class Field;
    void requireOpen() const;
    void setField(int position, const QVariant& value);
    QVariant fieldValue(int position) const;
    void scheduleCommit();
    void rebuildIndex();
    void loadFields();
    sqlite::Stmt& insertStatement(const std::vector<bool>& assigned);
    void clearStatements();
    void runPrepared(sqlite::Stmt& statement, const char* sql);
    void resetNow(bool reopen);
    // code: SQLite's extended result code; 0 when reason is the program's own words.
    void failCommit(const QString& reason, int code = 0);
    void checkpointWhenQuiet();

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
    // After this connection changed the table and kept the index in step;
    // cheap enough for every commit.
    void restampAfterOwnChange();

    struct NewRow {
        std::vector<QVariant> values;
        std::vector<bool> assigned;
    };
    std::int64_t insertRow(const NewRow& row, const std::vector<bool>& assigned);
    std::optional<std::int64_t> insertLeavingOut(const NewRow& row, std::vector<bool> assigned, QString refusal,
                                                 std::vector<std::pair<std::size_t, QString>>& leftOut);
    void requireTransaction() const;

    sqlite::Db& db_;
    bool open_ = false;
    QString source_;
    QStringList fieldNames_;
    RowidIndex index_ {kPageRows};
    // Set while index_ matches the table; a Close keeps the index so that
    // reading the same table again costs nothing when nobody touched it.
    std::optional<Stamp> indexStamp_;
    QString indexSource_;
    std::int64_t current_ = -1;

    bool editing_ = false;
    NewRow newRow_;
    std::deque<NewRow> pending_;
    bool commitScheduled_ = false;
    bool failing_ = false;
    QString writeError_;
    int writeErrorCode_ = 0;
    CommitObserver commitObserver_;
    QTimer* retryTimer_ = nullptr;
    int retryInterval_ = 500;
    QTimer* quietTimer_ = nullptr;
    std::set<QString> reportedFields_;

    struct Rescue {
        RescueStore store;
        bool earlierRun = false;
        std::int64_t added = 0; // rows of it in the table, this run
    };
    // Oldest first; their rows come before every row of pending_.
    std::deque<Rescue> rescues_;
    std::size_t waitingLimit_ = kDefaultWaitingLimit;
    std::size_t nextRescueAttempt_ = 0; // after a failed one, pending size to try again at
    QString rescueFolder_;
    QString rescueFallback_;
    QString rescueStorePath_;
    bool spillIfTooMany();
    std::int64_t rescueMark(const QString& uuid);
    void markRescue(const QString& uuid, std::int64_t lastId);
    void finishRescue();

    std::map<std::vector<bool>, sqlite::Stmt> inserts_;
    sqlite::Stmt pageQuery_;
    // Prepared once: parsing them anew cost as much as the row's insert at
    // every commit of a frame.
    sqlite::Stmt begin_;
    sqlite::Stmt commit_;
};

} // namespace tarnwick
