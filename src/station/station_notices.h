#pragma once

#include <cstdint>

#include <QString>

namespace tarnwick {

// tr() picks a plural form by an int; counts beyond it read as its largest.
int pluralCount(std::int64_t n);

// What the station says on the status line about what went wrong with the
// store and was dealt with, or what it did by itself.
QString storeReplacedNotice();
QString rescuedAtStartNotice(std::int64_t rows);
QString rescueRefusedNotice(const QString& path, const QString& reason);
QString rescueFailedNotice(const QString& reason);
QString fieldRefusedNotice(const QString& field, const QString& reason);
// The server held other records under the station's key (the station's own
// went under a new identity).
QString heldOtherNotice();
// Rows the table refused whole since the start, with its latest reason.
QString rowsRefusedNotice(std::int64_t rows, const QString& reason);

} // namespace tarnwick
