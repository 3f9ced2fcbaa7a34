#pragma once

#include <stdexcept>

#include <QString>

#include "db/sqlite_db.h"

namespace tarnwick {

// Why the store could not do what it was asked: SQLite's reason, or the
// store's own words (a table with too few fields, a file that carries no
// identity). The record store and the rescue stores raise nothing else, so
// their callers need not know the store is SQLite underneath.
class StoreError : public std::runtime_error {
public:
    // code: SQLite's extended result code where the reason is SQLite's,
    // so that callers can tell a refused row from a store that takes no
    // writes; 0 where the words are the store's.
    explicit StoreError(const QString& message, int code = 0)
        : std::runtime_error(message.toStdString()), message_(message), code_(code)
    {
    }
    explicit StoreError(const sqlite::Error& e) : StoreError(e.message(), e.code()) { }

    const QString& message() const noexcept { return message_; }
    int code() const noexcept { return code_; }

private:
    QString message_;
    int code_;
};

// A few words in the program's language on why the store takes no rows,
// from SQLite's extended result code; SQLite's own text says the rest.
QString writeFailureSummary(int code);

QString storeWarningTitle();
// The warning for a store that cannot be opened: what to do, the file, and
// SQLite's reason, one per line.
QString storeWarningText(const QString& path, const QString& reason);

} // namespace tarnwick
