#include "store/record_store.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QTimer>

#include "record/record_layout.h"
#include "store/store_error.h"

namespace tarnwick {

namespace {

struct StoreText {
    Q_DECLARE_TR_FUNCTIONS(Store)
};

QString tableName() { return QString::fromLatin1(record::kTable); }

// The one rule for a table that is there already: at least the program's
// fields, read by position.
void requireEnoughFields(int fields)
{
    if (!record::hasEnoughFields(fields))
        throw StoreError(StoreText::tr("table \"%1\" has %2 fields; at least %3 are needed")
                             .arg(tableName())
                             .arg(fields)
                             .arg(record::kFieldCount));
}

// Checks that the file can serve before anything about it changes: an
// operator's file that cannot is left exactly as it was. Returns whether the
// table is there already.
bool checkFile(sqlite::Db& db)
{
    if (db.isReadOnly())
        throw StoreError(StoreText::tr("attempt to write a readonly database (the file is read-only)"));
    // Names are the same whatever their case, and a view or an index can
    // hold the name as well as a table.
    sqlite::Stmt named(db,
                       QStringLiteral("SELECT type FROM sqlite_schema WHERE name = ?1 COLLATE NOCASE "
                                      "AND type IN ('table', 'view', 'index')"));
    named.bind(1, QVariant(tableName()));
    if (!named.step())
        return false;
    const QString type = named.column(0).toString();
    named.reset();
    if (type != QLatin1String("table"))
        throw StoreError(type == QLatin1String("view")
                             ? StoreText::tr("\"%1\" is a view, not a table").arg(tableName())
                             : StoreText::tr("\"%1\" is an index, not a table").arg(tableName()));
    sqlite::Stmt probe(db, QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(sqlite::quoteIdentifier(tableName())));
    requireEnoughFields(probe.columnCount());
    return true;
}

void configureConnection(sqlite::Db& db)
{
    // A commit has reached the disk when it returns.
    db.exec("PRAGMA synchronous=FULL");
    // Debian builds SQLite with secure delete on, which would overwrite every
    // freed page of a million-row delete.
    db.exec("PRAGMA secure_delete=FAST");
    // The window must never wait on another program's lock; a refused commit
    // keeps its rows and is retried.
    db.exec("PRAGMA busy_timeout=0");
}

} // namespace

QString storePath(const QString& programDirectory)
{
    return QDir(programDirectory).absoluteFilePath(QString::fromLatin1(record::kStoreFile));
}

RecordStore::RecordStore(QObject* parent) : QObject(parent)
{
    // Always on a later turn than the one that started it, so a commit
    // that has to read the table first never closes and reopens it in one
    // handler.
    commitTimer_ = new QTimer(this);
    commitTimer_->setSingleShot(true);
    connect(commitTimer_, &QTimer::timeout, this, [this] { commit(true); });
    quietTimer_ = new QTimer(this);
    quietTimer_->setSingleShot(true);
    quietTimer_->setInterval(kQuietMs);
    connect(quietTimer_, &QTimer::timeout, this, &RecordStore::checkpointWhenQuiet);
}

RecordStore::~RecordStore()
{
    // The last rows of a session get their chance before the connection
    // goes; nobody is left to hear about them.
    const QSignalBlocker quiet(this);
    if (pager_.isOpen()) {
        while (writer_.hasWaiting() && commitPending()) {
        }
    }
    if (db_.isOpen())
        db_.checkpoint();
    writer_.clearStatements();
    pager_.close();
}

sqlite::Db& RecordStore::connection()
try {
    if (!db_.isOpen()) {
        // Only an open looks at a refused file again, and checks it first.
        if (refusal_)
            throw *refusal_;
        if (path_.isEmpty())
            throw StoreError(QStringLiteral("No database file is set"));
        sqlite::Db db = sqlite::Db::open(path_, sqlite::Db::Mode::ReadWriteCreate);
        // SQLite falls back to reading a file it may not write. Such a
        // connection never takes a row, even once the file may be written
        // again, so it counts as no connection: the next use opens the file anew.
        if (db.isReadOnly())
            throw StoreError(
                QCoreApplication::translate("Store", "attempt to write a readonly database (the file is read-only)"),
                SQLITE_READONLY);
        db_ = std::move(db);
    }
    return db_;
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

void RecordStore::open(const QString& programDirectory)
{
    const QString path = storePath(programDirectory);
    if (path != path_ && db_.isOpen())
        closeConnection();
    directory_ = programDirectory;
    path_ = path;
    refusal_.reset();
    writer_.setRescueFolders(programDirectory, RescueStore::fallbackFolder(), path);
    try {
        try {
            openFile();
        } catch (const sqlite::Error& e) {
            throw StoreError(e);
        }
    } catch (const StoreError& e) {
        // Every write (a delete, the writer's commits and rescue merges, the
        // outbox's trigger) goes through this connection: with none kept, no
        // path can change a file the operator was told is left as it was.
        refusal_ = e;
        closeConnection(false);
        throw;
    }
}

void RecordStore::openFile()
{
    sqlite::Db& db = connection();
    const bool hadTable = checkFile(db);
    configureConnection(db);
    if (!hadTable)
        db.exec(record::kCreateTable);
    // Reading the rowids walks the table's whole tree, so a damaged page
    // fails here, before the file is written.
    readTable();
    try {
        requireEnoughFields(pager_.fieldCount());
    } catch (const StoreError&) {
        closeTable();
        throw;
    }
    db.exec("PRAGMA journal_mode=WAL");
    // The first read through the log builds its index in shared memory. Left
    // to the result count's connection, which starts with the store, that
    // build holds the log's locks for a moment and the window's first commit
    // (which never waits) is refused as locked.
    db.exec("PRAGMA schema_version");
}

void RecordStore::reopen()
{
    // The old connection goes first: closing it copies its log into the
    // file it has open and removes the log at the path, which a new file
    // there must not take for its own.
    closeConnection();
    open(directory_);
}

void RecordStore::readTable()
try {
    connection();
    emit aboutToReset();
    writer_.clearStatements();
    try {
        pager_.read(tableName());
    } catch (...) {
        emit resetDone();
        throw;
    }
    emit resetDone();
    // Rows that waited for the table are written, a failing store's too.
    if (writer_.hasWaiting())
        commitWithin(0);
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

void RecordStore::closeTable()
{
    if (!pager_.isOpen())
        return;
    emit aboutToReset();
    // Rows still waiting keep their place: they are written once the table
    // is read again.
    writer_.clearStatements();
    pager_.close();
    emit resetDone();
}

void RecordStore::closeConnection(bool copyLog)
{
    closeTable();
    pager_.forgetIndex();
    writer_.clearStatements();
    // Its log first goes into the file it belongs to: it sits at the path,
    // where a new file would take it for its own.
    if (db_.isOpen() && copyLog)
        db_.checkpoint();
    // SQLite copies the log of another program into the file when the last
    // connection closes, unless told not to.
    if (db_.isOpen() && !copyLog)
        sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db_.close();
}

void RecordStore::deleteAll()
try {
    if (refusal_)
        throw *refusal_;
    if (!pager_.isOpen())
        readTable();
    // Rows that arrived before the delete go with the rest; written first
    // so that a failure leaves table and queue as they were.
    while (writer_.hasWaiting()) {
        if (!commitPending())
            throw StoreError(writeError_);
    }
    writer_.deleteAll();
    // One reset tells the views: the table is read again in the same step,
    // which also sees what another program did to it meanwhile.
    readTable();
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

void RecordStore::queue(const TestRecordFields& record)
{
    writer_.append(record::kFirstRecordField, std::vector<QVariant>(record.begin(), record.end()));
    tell(writer_.spillIfTooMany());
}

void RecordStore::append(const TestRecordFields& record)
{
    queue(record);
    emit pendingChanged(writer_.pendingCount());
    scheduleCommit();
}

void RecordStore::append(const Readings& readings) { append(testRecordFields(readings, currentReceptionTimeText())); }

void RecordStore::appendRead(std::span<const Readings> read)
{
    for (const Readings& readings : read)
        queue(testRecordFields(readings, currentReceptionTimeText()));
    // The table to be read first, or the retries' pace while writes are refused.
    if (!pager_.isOpen() || failing_)
        scheduleCommit();
    else if (writer_.pendingCount() >= kGatherRows || !sinceCommit_.isValid() || sinceCommit_.elapsed() >= kGatherMs) {
        // A commit that went through has told the rows waiting.
        if (writer_.hasWaiting() && commitPending())
            return;
    } else
        commitWithin(kGatherMs);
    emit pendingChanged(writer_.pendingCount());
}

void RecordStore::addRescueStore(RescueStore store)
{
    writer_.addRescueStore(std::move(store));
    emit pendingChanged(writer_.pendingCount());
    if (pager_.isOpen())
        scheduleCommit();
}

void RecordStore::abandonWaiting()
{
    writer_.abandonWaiting();
    commitTimer_->stop();
}

void RecordStore::scheduleCommit() { commitWithin(failing_ ? retryInterval_ : 0); }

void RecordStore::commitWithin(int milliseconds)
{
    if (!commitTimer_->isActive() || commitTimer_->remainingTime() > milliseconds)
        commitTimer_->start(milliseconds);
}

bool RecordStore::commit(bool reopen)
{
    if (!writer_.hasWaiting())
        return true;
    if (!tableReadForCommit(reopen))
        return false;
    commitTimer_->stop();
    return tell(writer_.commit());
}

bool RecordStore::tableReadForCommit(bool reopen)
{
    if (pager_.isOpen())
        return true;
    // Rows wait while the table is not read (a re-read that failed, say); it
    // is read again by the commit timer's commit.
    if (!reopen) {
        scheduleCommit();
        return false;
    }
    commitTimer_->stop();
    if (!db_.isOpen()) {
        failCommit(WriteFailure {StoreText::tr("the store is not open")});
        emit connectionNeeded();
        return false;
    }
    try {
        readTable();
    } catch (const StoreError& e) {
        if (!pager_.isOpen()) {
            failCommit(WriteFailure {StoreText::tr("the table cannot be read: %1").arg(e.message())});
            return false;
        }
    }
    emit reopened();
    return true;
}

bool RecordStore::tell(const CommitOutcome& done)
{
    if (done.failure) {
        failCommit(*done.failure);
        if (done.fileMoved)
            emit fileMoved();
        return false;
    }
    if (done.rescueRefused) {
        emit rescueRefused(done.rescueRefused->path, done.rescueRefused->reason);
        emit pendingChanged(writer_.pendingCount());
        scheduleCommit();
        return true;
    }
    const bool recovered = failing_;
    failing_ = false;
    writeError_.clear();
    writeErrorCode_ = 0;
    if (done.appended > 0) {
        emit rowsAppended(done.first, done.appended);
        sinceCommit_.start();
        if (!quietTimer_->isActive())
            quietTimer_->start();
    }
    if (done.rescueAdded)
        emit rescueAdded(done.rescueAdded->rows, done.rescueAdded->path, done.rescueAdded->earlierRun);
    emit pendingChanged(writer_.pendingCount());
    for (const auto& [name, reason] : done.refusedFields)
        emit fieldRefused(name, reason);
    if (done.refusedRows > 0)
        emit rowsRefused(done.refusedRows, done.rowRefusal);
    if (recovered)
        emit writeRecovered();
    if (writer_.hasWaiting())
        scheduleCommit();
    return true;
}

bool RecordStore::tell(const RescueOutcome& done)
{
    switch (done.kind) {
    case RescueOutcome::Kind::Nothing:
        return true;
    case RescueOutcome::Kind::Moved:
        emit pendingChanged(0);
        return true;
    case RescueOutcome::Kind::Failed:
        emit rescueFailed(done.failure);
        return false;
    }
    return false;
}

void RecordStore::failCommit(const WriteFailure& failure)
{
    failing_ = true;
    writeError_ = failure.reason;
    writeErrorCode_ = failure.code;
    commitTimer_->start(retryInterval_);
    emit writeFailed(writeError_, writer_.pendingCount(), writeErrorCode_);
}

void RecordStore::checkpointWhenQuiet()
{
    if (sinceCommit_.isValid() && sinceCommit_.elapsed() < kQuietMs) {
        quietTimer_->start(int(kQuietMs - sinceCommit_.elapsed()));
        return;
    }
    quietTimer_->setInterval(kQuietMs);
    if (!db_.isOpen() || writer_.hasWaiting() || failing_)
        return;
    if (!db_.checkpoint())
        quietTimer_->start(); // a reader holds it back: later
}

RowPage RecordStore::fetchPage(std::int64_t page)
try {
    return pager_.fetchPage(page);
} catch (const sqlite::Error& e) {
    throw StoreError(e);
}

} // namespace tarnwick
