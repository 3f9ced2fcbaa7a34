/*
 * Wraps a SQLite connection and its prepared statements in objects that own their handles and
 * release them when destroyed. A connection is opened first, and statements are prepared on its
 * handle; values are bound, rows are stepped through and columns read, and a reset readies the
 * statement for the next round. Failures are thrown as Error with SQLite's code and, for read,
 * write and open failures, the system's reason where one is found. Stepping without a throw and
 * the checkpoint are the exceptions: they report failure in what they return.
 */
#include "db/sqlite_db.h"

#include <cerrno>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace tarnwick::sqlite {

namespace {

// SQLite names a failed read, write or open only as such ("disk I/O
// error"); the system's reason (operation not permitted, read-only file
// system) is what tells the operator what to mend.
QString withSystemReason(sqlite3* db, int code, QString reason)
{
    // The low byte of an extended code is the primary one: 778, a failed write, gives 10,
    // SQLITE_IOERR.
    const int primary = code & 0xFF;
    if (!db || (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN))
        return reason;
    int err = sqlite3_system_errno(db);
    // A failed commit is not always reported there; the files keep their own.
    if (err == 0) {
        sqlite3_file* log = nullptr;
        // The journal or WAL is asked before the database file. Its pMethods is null while it is
        // not open, and a call through it would crash.
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log && log->pMethods)
            log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &err);
    }
    if (err == 0)
        sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err);
    if (err != 0)
        reason += QStringLiteral(" (%1)").arg(qt_error_string(err));
    return reason;
}

[[noreturn]] void fail(sqlite3* db, int rc, const QString& what)
{
    QString reason = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
    // The handle may hold no error of its own, which SQLite words as "not an error"; the text for
    // rc then takes its place.
    if (reason.isEmpty() || reason == QLatin1String("not an error"))
        reason = QString::fromUtf8(sqlite3_errstr(rc));
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    reason = withSystemReason(db, code, reason);
    throw Error(what.isEmpty() ? reason : what + QStringLiteral(": ") + reason, rc);
}

} // namespace

Db::~Db() { close(); }

Db& Db::operator=(Db&& other) noexcept
{
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Db Db::open(const QString& path, Mode mode)
{
    const QByteArray name = path.toUtf8();
    // Without SQLite's own mutex, a connection and its statements must not be used by two threads
    // at the same time.
    int flags = SQLITE_OPEN_NOMUTEX;
    switch (mode) {
    case Mode::ReadWriteCreate: {
        // SQLite follows a symbolic link and makes its target, wherever it
        // points; only a path where nothing is at all gets a new file.
        struct stat link { };
        // lstat() looks at the link itself, so a link whose target is missing counts as something
        // there and gets no CREATE flag.
        if (::lstat(name.constData(), &link) != 0) {
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
        }
        flags |= SQLITE_OPEN_READWRITE;
        struct stat target { };
        if (S_ISLNK(link.st_mode) && ::stat(name.constData(), &target) != 0 && errno == ENOENT)
            throw Error(QCoreApplication::translate("Store", "the file is a symbolic link to %1, which does not exist")
                            .arg(QDir::toNativeSeparators(QFileInfo(path).symLinkTarget())),
                        SQLITE_CANTOPEN);
        break;
    }
    case Mode::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case Mode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    // With immutable=1 SQLite skips locking and the check for changes, so this mode suits only a
    // file that nothing writes to while it is open. The path /data/a?b.db is opened as
    // file:/data/a%3Fb.db?immutable=1.
    case Mode::ReadOnlyUnchanging:
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        break;
    }
    sqlite3* raw = nullptr;
    // Only a URI takes the parameter; every byte of the path that a URI
    // gives a meaning of its own ('?', '#', '%') is escaped.
    const QByteArray opened = mode == Mode::ReadOnlyUnchanging
        ? QByteArrayLiteral("file:") + QUrl::toPercentEncoding(QDir::cleanPath(QFileInfo(path).absoluteFilePath()), "/")
            + QByteArrayLiteral("?immutable=1")
        : name;
    const int rc = sqlite3_open_v2(opened.constData(), &raw, flags, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must be closed. Owned from
    // here on, it is closed by any throw below, after fail() has read its message.
    Db db(raw);
    if (rc != SQLITE_OK && (flags & SQLITE_OPEN_CREATE) && (rc & 0xFF) == SQLITE_CANTOPEN) {
        // SQLite's last try is to open a missing file read-only, so the
        // system's reason it keeps is "No such file or directory"; the one
        // that matters is why the file could not be made in its folder,
        // which access() tells without opening anything.
        struct stat st { };
        if (::stat(name.constData(), &st) != 0 && errno == ENOENT) {
            const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
            if (::access(folder.constData(), W_OK | X_OK) != 0) {
                const int why = errno;
                throw Error(QString::fromUtf8(sqlite3_errstr(rc)) + QStringLiteral(" (%1)").arg(qt_error_string(why)),
                            rc);
            }
        }
    }
    if (rc != SQLITE_OK)
        fail(raw, rc, QString());
    // From here on result codes are the extended ones, so a caller has to mask with 0xFF before
    // comparing with a primary code: 2067, a broken UNIQUE constraint, gives 19,
    // SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

void Db::close()
{
    if (db_) {
        // With statements still unfinalized, the v2 call puts off freeing the connection until the
        // last of them is gone, so a Stmt may outlive its Db.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Db::exec(const char* sql)
{
    char* err = nullptr;
    // The text may hold several statements; the run stops at the first that fails, and those
    // before it stay done unless a transaction encloses them. The message is SQLite's memory, so
    // it is copied and then freed.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        QString reason = err ? QString::fromUtf8(err) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(err);
        const int code = sqlite3_extended_errcode(db_);
        throw Error(withSystemReason(db_, code, reason), code);
    }
}

bool Db::checkpoint()
{
    // Moves the WAL's content into the database and cuts the log to zero length. Readers or a
    // writer in the way can make it return false, with nothing thrown.
    return sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

// SQLite opens a write-protected file read-only even when asked for writing, so the mode given to
// open() does not settle this.
bool Db::isReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

std::int64_t Db::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

Stmt::Stmt(const Db& db, const QString& sql) : db_(db.handle())
{
    // Only the first statement in sql is compiled, and text behind it is ignored without an error.
    // PERSISTENT tells SQLite that the statement will be kept and reused.
    const QByteArray text = sql.toUtf8();
    const int rc
        = sqlite3_prepare_v3(db_, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK)
        fail(db_, rc, QString());
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::operator=(Stmt&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

// Parameters count from 1, and a statement that has been stepped must be reset before it is bound
// again. An invalid or null value is bound as NULL, while an empty but non-null string stays an
// empty text.
void Stmt::bind(int index, const QVariant& value)
{
    int rc = SQLITE_OK;
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        rc = sqlite3_bind_null(stmt_, index);
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Bool:
        rc = sqlite3_bind_int64(stmt_, index, value.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        rc = sqlite3_bind_double(stmt_, index, value.toDouble());
        break;
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // TRANSIENT makes SQLite copy the bytes, which are gone when this block ends.
        rc = sqlite3_bind_blob64(stmt_, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        if (value.isNull()) {
            rc = sqlite3_bind_null(stmt_, index);
            break;
        }
        const QByteArray text = value.toString().toUtf8();
        rc = sqlite3_bind_text64(stmt_, index, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    }
    if (rc != SQLITE_OK)
        fail(db_, rc, QString());
}

void Stmt::bind(int index, std::int64_t value)
{
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK)
        fail(db_, rc, QString());
}

bool Stmt::step()
{
    QString reason;
    const int rc = tryStep(&reason);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw Error(reason, rc);
}

// Gives SQLITE_ROW, SQLITE_DONE or the extended error code, and fills message only on an error. A
// failed statement is reset here but keeps its bindings, so the same values can be stepped again.
int Stmt::tryStep(QString* message)
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        return rc;
    // Take the message before reset clears it.
    const QString reason = QString::fromUtf8(sqlite3_errmsg(db_));
    const int code = sqlite3_extended_errcode(db_);
    if (message)
        *message = withSystemReason(db_, code, reason.isEmpty() ? QString::fromUtf8(sqlite3_errstr(rc)) : reason);
    sqlite3_reset(stmt_);
    return code;
}

void Stmt::reset()
{
    // A reset alone keeps the old bindings; clearing them makes a parameter left unbound next time
    // NULL instead of the previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Stmt::columnCount() const { return sqlite3_column_count(stmt_); }

QString Stmt::columnName(int column) const { return QString::fromUtf8(sqlite3_column_name(stmt_, column)); }

QVariant Stmt::column(int column) const
{
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
        return QVariant::fromValue<qlonglong>(sqlite3_column_int64(stmt_, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, column);
    case SQLITE_TEXT: {
        // The text is fetched before its length, because fetching may convert it and change the
        // byte count. Both are copied, as SQLite's pointer holds only until the next step or
        // reset.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(text, sqlite3_column_bytes(stmt_, column));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        return QByteArray(data, sqlite3_column_bytes(stmt_, column));
    }
    default:
        return QVariant();
    }
}

// SQLite converts as needed, so NULL reads as 0 here.
std::int64_t Stmt::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

// A name cannot be bound as a parameter, so it is quoted into the SQL; an inner quote is doubled,
// and a"b becomes "a""b".
QString quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace tarnwick::sqlite
