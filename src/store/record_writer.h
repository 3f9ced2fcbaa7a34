#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "db/sqlite_db.h"
#include "store/rescue_store.h"
#include "store/store_error.h"

namespace tarnwick {

class RecordPager;

// Why a commit failed; its rows wait. code: SQLite's extended result code,
// 0 when reason is the program's own words.
struct WriteFailure {
    QString reason;
    int code = 0;
};

// What one commit did, for the store to tell: it went in (rows appended,
// some perhaps refused), or it failed and its rows wait.
struct CommitOutcome {
    std::optional<WriteFailure> failure;
    // With failure: the open file is no longer the one at its path.
    bool fileMoved = false;
    // Rows [first, first + appended) are in the table.
    std::int64_t first = 0;
    std::int64_t appended = 0;
    // Fields the table refused for the first time, with its reason; the rows
    // went in without them.
    std::vector<std::pair<QString, QString>> refusedFields;
    // Rows the table refused whole, and its reason for the last.
    std::size_t refusedRows = 0;
    QString rowRefusal;
    // A rescue store whose rows are all in the table now, and its file gone.
    struct RescueAdded {
        std::int64_t rows = 0;
        QString path;
        bool earlierRun = false;
    };
    std::optional<RescueAdded> rescueAdded;
    // A rescue store that cannot be read: left on disk as it is, and no
    // longer tried; nothing was committed.
    struct RescueRefused {
        QString path;
        QString reason;
    };
    std::optional<RescueRefused> rescueRefused;
};

// What moving the rows in memory into a rescue store did.
struct RescueOutcome {
    enum class Kind {
        Nothing, // no row was in memory, or too few to move
        Moved,
        Failed, // the rows stay in memory
    };
    Kind kind = Kind::Nothing;
    QString failure;
};

// Writes the store's rows: it queues them, commits them in one transaction
// when asked, leaves out fields the table refuses, puts rows that cannot be
// kept in memory into rescue stores and adds those back first. A commit
// that fails (locked, full, read-only) keeps its rows; they are never
// dropped. It neither schedules commits nor tells anyone: each call returns
// what it did, and the RecordStore that owns it decides when to commit and
// turns what a commit did into its signals.
class RecordWriter {
    Q_DECLARE_TR_FUNCTIONS(tarnwick::RecordWriter)
public:
    RecordWriter(sqlite::Db& db, RecordPager& pager);

    // Queues a row: values for the fields from firstPosition on, by
    // position. With the table not read, the row waits all the same and is
    // written once it is read again.
    void append(int firstPosition, const std::vector<QVariant>& values);
    // Past the waiting limit, the rows in memory go to a rescue store (not
    // at every row while that fails).
    RescueOutcome spillIfTooMany();

    // Commits the rows of rescue stores, or else those in memory, in one
    // transaction, with the table read. On failure the rows wait as they were.
    CommitOutcome commit();
    // Empties the table in one transaction, once no row waits. On failure
    // the table is as it was and sqlite::Error says why.
    void deleteAll();

    // A statement left prepared would keep the connection, and so the file,
    // open after it is closed; the fields may change with the next read.
    void clearStatements();

    bool hasWaiting() const { return !pending_.empty() || !rescues_.empty(); }
    std::size_t pendingCount() const { return pending_.size(); }
    // Rows not yet in the table: those in memory and those in rescue stores.
    std::int64_t waitingCount() const;

    static constexpr std::size_t kDefaultWaitingLimit = 100000;
    void setWaitingLimit(std::size_t rows) { waitingLimit_ = std::max<std::size_t>(1, rows); }
    void setRescueFolders(const QString& folder, const QString& fallback, const QString& storePath);
    void addRescueStore(RescueStore store);
    RescueOutcome rescueWaitingRows();
    QStringList rescuePaths() const;
    std::int64_t rescuedRowCount();
    void abandonWaiting();

    using CommitObserver = std::function<void(const std::vector<QVariant>& values)>;
    void setCommitObserver(CommitObserver observer) { commitObserver_ = std::move(observer); }

private:
    struct NewRow {
        std::vector<QVariant> values;
        std::vector<bool> assigned;
    };
    // The rows of one commit: the first ones in memory, or the next ones of
    // the oldest rescue store.
    struct Batch {
        bool fromRescue = false;
        std::vector<NewRow> rescued;
        std::int64_t lastRescued = 0; // the rescue store's id of its last row
        std::size_t size = 0;
        std::vector<std::int64_t> rowids; // of the rows that went in
        std::vector<std::size_t> refused; // positions in the batch
    };

    // The steps of a commit.
    bool fileMoved() const;
    // false: the rescue store cannot be read (the transaction is rolled back
    // and the store dropped, see CommitOutcome::rescueRefused).
    bool readRescueBatch(Batch& batch, CommitOutcome& done);
    void insertBatch(Batch& batch, CommitOutcome& done);
    void settle(Batch& batch, CommitOutcome& done);

    NewRow& rowOf(Batch& batch, std::size_t r) { return batch.fromRescue ? batch.rescued[r] : pending_[r]; }
    sqlite::Stmt& insertStatement(const std::vector<bool>& assigned);
    void runPrepared(sqlite::Stmt& statement, const char* sql);
    void rollBack();
    std::int64_t insertRow(const NewRow& row, const std::vector<bool>& assigned);
    std::optional<std::int64_t> insertLeavingOut(const NewRow& row, std::vector<bool> assigned, QString refusal,
                                                 std::vector<std::pair<std::size_t, QString>>& leftOut);
    void requireTransaction() const;

    sqlite::Db& db_;
    RecordPager& pager_;

    std::deque<NewRow> pending_;
    CommitObserver commitObserver_;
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
    std::int64_t rescueMark(const QString& uuid);
    void markRescue(const QString& uuid, std::int64_t lastId);
    // Tells the outbox's feed, if any, that the rows added now came earlier.
    void markReceivedEarlier(bool earlier);
    CommitOutcome::RescueAdded finishRescue();

    std::map<std::vector<bool>, sqlite::Stmt> inserts_;
    // Prepared once: parsing them anew cost as much as the row's insert at
    // every commit of a frame.
    sqlite::Stmt begin_;
    sqlite::Stmt commit_;
};

} // namespace tarnwick
