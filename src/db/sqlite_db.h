#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::sqlite {

// What SQLite said about a failed call: its message, which is the reason the
// operator is shown, and its result code, by which a caller tells a refused
// row from a store that takes no writes.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message, int code = 0)
        : std::runtime_error(message.toStdString()), message_(message), code_(code)
    {
    }

    const QString& message() const noexcept { return message_; }
    // SQLite's result code (extended where it gives one); 0 where the
    // reason is this wrapper's own.
    int code() const noexcept { return code_; }

private:
    QString message_;
    int code_;
};

// Owns one connection. Every failure becomes an Error carrying the message
// SQLite gives, so the caller can show the operator the real reason.
class Db {
public:
    Db() = default;
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) { }
    Db& operator=(Db&& other) noexcept;

    // ReadWriteCreate makes the file where nothing is at its path; a
    // symbolic link whose target is missing is refused, not followed.
    // ReadOnlyUnchanging: for a file that cannot change while it is open
    // (SQLite's immutable): no locks are taken and no log is looked for, so
    // it reads a file in a folder where the shared memory beside it cannot
    // be made. Only safe while no one else has the file open for writing.
    enum class Mode {
        ReadWriteCreate,
        ReadWrite,
        ReadOnly,
        ReadOnlyUnchanging
    };
    static Db open(const QString& path, Mode mode);

    bool isOpen() const { return db_ != nullptr; }
    void close();
    void exec(const char* sql);
    bool isReadOnly() const;
    std::int64_t lastInsertRowid() const;
    // Copies the log into the file and empties it, so that the file alone
    // holds every row. False when it could not: it gives up at once (busy)
    // while another connection reads from the log.
    bool checkpoint();
    sqlite3* handle() const { return db_; }

private:
    explicit Db(sqlite3* db) : db_(db) { }
    sqlite3* db_ = nullptr;
};

// A prepared statement. Values are only ever bound, never spliced into SQL.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Db& db, const QString& sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& other) noexcept : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) { }
    Stmt& operator=(Stmt&& other) noexcept;

    bool isPrepared() const { return stmt_ != nullptr; }
    void bind(int index, const QVariant& value); // index from 1
    void bind(int index, std::int64_t value);
    // Returns true while a row is available; throws on error.
    bool step();
    // As step, with a failure returned rather than thrown: SQLite's extended
    // result code (SQLITE_ROW, SQLITE_DONE, or the failure's, whose message
    // goes into *message). For statements that are expected to fail, where
    // an exception for each would cost more than the statement itself.
    int tryStep(QString* message);
    // Releases the statement's read or write hold on the database; a
    // statement left mid-result would keep the WAL from being reset.
    void reset();
    int columnCount() const;
    QString columnName(int column) const;
    QVariant column(int column) const;
    std::int64_t columnInt64(int column) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// SQL identifiers cannot be bound; names read from a file are quoted so that
// no name can change what a statement does.
QString quoteIdentifier(const QString& name);

} // namespace tarnwick::sqlite
