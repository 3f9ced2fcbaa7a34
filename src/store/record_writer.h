#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "db/sqlite_db.h"
#include "store/rescue_store.h"
#include "store/store_error.h"

class QTimer;

namespace tarnwick {

class RecordPager;
class RecordStore;

// Writes the store's rows. Appended rows are queued and committed together
// at the end of the event loop's turn: one transaction per turn keeps up with
// a slow disk, and no row is left unwritten once the program waits for input
// again. A commit that fails (locked, full, read-only) keeps its rows and
// retries on a timer; the rows are never dropped. Fields the table refuses
// are left out of the row; rows that cannot be kept in memory go to rescue
// stores, which are added back first. Once commits pause, the log is copied
// into the file.
//
// It is the store's engine, not a part of its own: what it does is told by
// the signals of the RecordStore that owns it, so that they are declared
// once and nobody connects to the writer.
class RecordWriter : public QObject {
    Q_OBJECT
public:
    // readTable reads the table anew for the pager (and the views over it),
    // throwing StoreError when it cannot.
    RecordWriter(RecordStore& store, sqlite::Db& db, RecordPager& pager, std::function<void()> readTable);

    // Queues a row: values for the fields from firstPosition on, by
    // position. With the table not read, the row waits all the same and is
    // written once the table is read again, which the retry timer tries.
    void append(int firstPosition, const std::vector<QVariant>& values);
    // While held, appended rows wait for the release, which commits them at
    // once instead of on a later turn of the event loop: the frames of one
    // read are then one commit without a wake-up of the loop of their own.
    // Holds nest; the outermost release commits.
    void holdCommits() { ++holds_; }
    void releaseCommits();

    // Commits every queued row in one transaction. Returns false and keeps
    // the rows on failure (see lastWriteError).
    // reopen: a table that is not read is read again first (the retry
    // timer's attempts).
    bool commitPending(bool reopen = false);
    // Empties the table in one transaction, with every row that waited for
    // it. On failure the table and the rows waiting are as they were and
    // sqlite::Error or StoreError says why.
    void deleteAll();
    // The last rows of a session get their chance before the connection goes.
    void finish();

    // The table was read anew: rows waiting for it are written.
    void tableRead();
    // A statement left prepared would keep the connection, and so the file,
    // open after it is closed; the fields may change with the next read.
    void clearStatements();

    std::size_t pendingCount() const { return pending_.size(); }
    // Rows not yet in the table: those in memory and those in rescue stores.
    std::int64_t waitingCount() const;

    static constexpr std::size_t kDefaultWaitingLimit = 100000;
    void setWaitingLimit(std::size_t rows) { waitingLimit_ = std::max<std::size_t>(1, rows); }
    void setRescueFolders(const QString& folder, const QString& fallback, const QString& storePath);
    void addRescueStore(RescueStore store);
    bool rescueWaitingRows();
    QStringList rescuePaths() const;
    std::int64_t rescuedRowCount();
    void abandonWaiting();
    QString lastWriteError() const { return writeError_; }
    int lastWriteErrorCode() const { return writeErrorCode_; }

    using CommitObserver = std::function<void(const std::vector<QVariant>& values)>;
    void setCommitObserver(CommitObserver observer) { commitObserver_ = std::move(observer); }

    void setRetryInterval(int milliseconds);

    // How long commits must pause before the log is copied into the file.
    static constexpr int kQuietMs = 1000;

private:
    void scheduleCommit();
    sqlite::Stmt& insertStatement(const std::vector<bool>& assigned);
    void runPrepared(sqlite::Stmt& statement, const char* sql);
    // code: SQLite's extended result code; 0 when reason is the program's own words.
    void failCommit(const QString& reason, int code = 0);
    // Rolls back the transaction a commit left open, then fails it.
    void abandonCommit(const QString& reason, int code);
    void checkpointWhenQuiet();

    struct NewRow {
        std::vector<QVariant> values;
        std::vector<bool> assigned;
    };
    std::int64_t insertRow(const NewRow& row, const std::vector<bool>& assigned);
    std::optional<std::int64_t> insertLeavingOut(const NewRow& row, std::vector<bool> assigned, QString refusal,
                                                 std::vector<std::pair<std::size_t, QString>>& leftOut);
    void requireTransaction() const;

    RecordStore& store_; // whose signals tell what the writer does
    sqlite::Db& db_;
    RecordPager& pager_;
    std::function<void()> readTable_;

    std::deque<NewRow> pending_;
    bool commitScheduled_ = false;
    int holds_ = 0;
    bool commitOnRelease_ = false;
    bool failing_ = false;
    QString writeError_;
    int writeErrorCode_ = 0;
    CommitObserver commitObserver_;
    QTimer* retryTimer_ = nullptr;
    int retryInterval_ = 500;
    QTimer* quietTimer_ = nullptr;
    // Restarting the quiet timer at every commit would re-register it at
    // line rate; it runs once and goes on waiting while commits continue.
    QElapsedTimer sinceCommit_;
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
    // Tells the outbox's feed, if any, that the rows added now came earlier.
    void markReceivedEarlier(bool earlier);
    void finishRescue();

    std::map<std::vector<bool>, sqlite::Stmt> inserts_;
    // Prepared once: parsing them anew cost as much as the row's insert at
    // every commit of a frame.
    sqlite::Stmt begin_;
    sqlite::Stmt commit_;
};

} // namespace tarnwick
