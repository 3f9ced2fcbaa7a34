#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "db/sqlite_db.h"
#include "record/readings.h"
#include "record/test_record.h"
#include "store/record_pager.h"
#include "store/record_writer.h"
#include "store/rescue_store.h"
#include "store/store_error.h"

class QTimer;

namespace tarnwick {

// The database file sits beside the program.
QString storePath(const QString& programDirectory);

// record.db beside the program: the connection to it, the rows written to
// its table (queued, committed on the next turn of the event loop, or the
// rows of one read at once or with the reads soon after them, retried on a
// timer, put aside in rescue stores
// when it takes none) and the pages of rows a view reads. Its writer does
// the writing and returns what each commit did; the store decides when to
// commit and tells what happened by its signals. Once commits pause, the
// log is copied into the file. What fails throws StoreError, SQLite's
// reasons included.
class RecordStore : public QObject {
    Q_OBJECT
public:
    static constexpr int kPageRows = RecordPager::kPageRows;
    static constexpr std::size_t kDefaultWaitingLimit = RecordWriter::kDefaultWaitingLimit;
    // How long commits must pause before the log is copied into the file.
    static constexpr int kQuietMs = 1000;
    // At the line's full rate a commit for every row, each with its sync, is
    // most of the program's CPU. A read that comes this soon after the last
    // commit waits for the next, which takes every row come meanwhile; a read
    // after a quieter spell is committed at once. Short of the 20 ms a row
    // may take to reach the disk by a slow sync's length; a row committed a
    // read at a time under load waits longer behind the syncs before it.
    static constexpr int kGatherMs = 14;
    // As many rows waiting are worth a commit at once: a burst of reads
    // gathered for kGatherMs would hold thousands of rows in memory, and
    // their commit's sync costs what a smaller one's does.
    static constexpr std::size_t kGatherRows = 512;

    explicit RecordStore(QObject* parent = nullptr);
    // The last rows waiting are written before the connection goes.
    ~RecordStore() override;

    // Opens record.db in the program's directory, creating the file and its
    // table where they are missing, and reads the table. A file that cannot
    // serve is left as it was, and no connection to it is kept until an open
    // accepts the file at the path (see refusal). Throws StoreError with
    // SQLite's reason.
    void open(const QString& programDirectory);
    // Opens the store at its path again, as at start-up, after the file that
    // was open there was moved or removed; rows waiting are written to the
    // store found or made there.
    void reopen();
    // Empties the table in one transaction, with the rows that waited for it,
    // and tells views once. On failure the table is unchanged and
    // StoreError says why; a refused store is not touched.
    void deleteAll();

    // Queues the row of one frame. It is committed at the end of the event
    // loop's turn; while the table cannot be read it waits, never dropped.
    void append(const TestRecordFields& record);
    // The row of a frame's readings, received now, as append queues it.
    void append(const Readings& readings);
    // Queues the rows of the frames of one read, received now, and commits
    // them with every row waiting: at once, in the caller's handler, after a
    // spell of kGatherMs without a commit (a commit left to the end of the
    // turn would wake the event loop once more for every read at line rate)
    // or with kGatherRows waiting; kGatherMs after the first of them
    // otherwise. Rows that cannot be committed wait as append's do.
    void appendRead(std::span<const Readings> read);
    // Commits every row waiting now; false, with the rows kept, on failure.
    bool commitPending() { return commit(false); }

    // The path of the store's file; empty before open.
    QString path() const { return path_; }
    // Whether the table is read: views and counts have something to show.
    bool isOpen() const { return pager_.isOpen(); }
    // Why the last open (at start-up or a reopen) refused the file at the
    // path, or failed; nothing while no open has failed since the last that
    // succeeded.
    const std::optional<StoreError>& refusal() const { return refusal_; }
    QString table() const { return pager_.table(); }
    const QStringList& fieldNames() const { return pager_.fieldNames(); }
    int fieldCount() const { return pager_.fieldCount(); }
    // Rows in the table, committed ones; 0 while it is not read.
    std::int64_t rowCount() const { return pager_.isOpen() ? pager_.rowCount() : 0; }
    // A page of kPageRows rows (the last may hold fewer): field 0 first, as stored.
    RowPage fetchPage(std::int64_t page);

    // Rows waiting in memory for a commit.
    std::size_t pendingCount() const { return writer_.pendingCount(); }
    // Rows not yet in the table: those in memory and those in rescue stores.
    std::int64_t waitingCount() const { return writer_.waitingCount(); }
    QString lastWriteError() const { return writeError_; }
    // SQLite's extended result code of the failure lastWriteError describes.
    int lastWriteErrorCode() const { return writeErrorCode_; }

    // The connection, opened on first use, for the parts that work in the
    // same file (the outbox of the central link). What fails on it later
    // throws SQLite's own sqlite::Error.
    sqlite::Db& connection();

    // Past this many rows waiting in memory, they go to a rescue store, so
    // that a lock held for days never exhausts memory.
    void setWaitingLimit(std::size_t rows) { writer_.setWaitingLimit(rows); }
    // A rescue store left by an earlier run: its rows go into the table
    // before any row kept since, and its file is deleted once they are in.
    void addRescueStore(RescueStore store);
    // Every row waiting in memory into a rescue store, on disk before it
    // returns. False, with the rows still in memory, when none can be written
    // (see rescueFailed).
    bool rescueWaitingRows() { return tell(writer_.rescueWaitingRows()); }
    // The rescue stores still holding rows, oldest first.
    QStringList rescuePaths() const { return writer_.rescuePaths(); }
    // The rows in rescue stores, each once however many copies of its file
    // wait (rows of one identity and id are one row); reads every file.
    std::int64_t rescuedRowCount() { return writer_.rescuedRowCount(); }
    // Lets go of every waiting row at the end of the program: rescue stores
    // stay on disk as they are, rows in memory are dropped.
    void abandonWaiting();

    // Told of every row a commit has written, in the order of the table,
    // before rowsAppended reports them; rows the table refused are not told.
    using CommitObserver = RecordWriter::CommitObserver;
    void setCommitObserver(CommitObserver observer) { writer_.setCommitObserver(std::move(observer)); }

    // The delay before a failed commit is tried again; tests shorten it.
    void setRetryInterval(int milliseconds) { retryInterval_ = std::max(1, milliseconds); }

signals:
    // The table is read anew (opened, emptied, closed): views start over.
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
    // Rows wait and the store has no connection to open the table again with.
    void connectionNeeded();
    // The table was read again (or tried) so that waiting rows could be
    // written; views read it anew.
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
    void readTable();
    void closeTable();
    void openFile();
    // Closes the table (its waiting rows stay) and the connection, so that
    // the next use opens the file at the path anew. copyLog: the log is
    // copied into the file first, which a file that was refused must not get.
    void closeConnection(bool copyLog = true);

    // Queues a row for the next commit, moving the rows in memory to a
    // rescue store past the waiting limit.
    void queue(const TestRecordFields& record);
    // Commits on a later turn of the event loop (reading the table first
    // where it is not read); while the store refuses writes, once the retry
    // interval has passed. A commit due sooner stays as it is.
    void scheduleCommit();
    // The commit timer's commit within this many milliseconds, unless one
    // is due sooner.
    void commitWithin(int milliseconds);
    // Commits what waits. reopen: a table that is not read is read again
    // first (the commit timer's commits).
    bool commit(bool reopen);
    // The first step of a commit: the table read, or the rows wait.
    bool tableReadForCommit(bool reopen);
    // What a commit or a move into a rescue store did, told by the signals;
    // whether it succeeded.
    bool tell(const CommitOutcome& done);
    bool tell(const RescueOutcome& done);
    void failCommit(const WriteFailure& failure);
    void checkpointWhenQuiet();

    QString directory_;
    QString path_;
    sqlite::Db db_;
    std::optional<StoreError> refusal_;
    RecordPager pager_ {db_};
    // Before the connection goes: it writes its last rows through it.
    RecordWriter writer_ {db_, pager_};

    // From a failed commit to the next that succeeds.
    bool failing_ = false;
    QString writeError_;
    int writeErrorCode_ = 0;
    // The one commit to come: the next turn's, a gathered read's, a retry.
    QTimer* commitTimer_ = nullptr;
    int retryInterval_ = 500;
    QTimer* quietTimer_ = nullptr;
    // Restarting the quiet timer at every commit would re-register it at
    // line rate; it runs once and goes on waiting while commits continue.
    QElapsedTimer sinceCommit_;
};

} // namespace tarnwick
