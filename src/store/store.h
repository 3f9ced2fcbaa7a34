#pragma once

#include <QString>

namespace tarnwick {

class Adodc;

// The database file sits beside the program.
QString storePath(const QString& programDirectory);

// Points the data control at record.db in the program's directory, creating
// the file and its table "data" where they are missing, and reads the table.
// Throws ControlError with SQLite's reason.
void OpenStore(Adodc& adodc, const QString& programDirectory);

// Opens the store at its path again, as at start-up, after the file that
// was open there was moved or removed; rows waiting in the record set are
// written to the store found or made there. Throws ControlError.
void ReopenStore(Adodc& adodc, const QString& programDirectory);

// Empties the table in one transaction and reads it anew. On failure the
// table is unchanged and ControlError says why.
void DeleteAllRecords(Adodc& adodc);

// A few words in the program's language on why the store takes no rows,
// from SQLite's extended result code; SQLite's own text says the rest.
QString writeFailureSummary(int code);

QString storeWarningTitle();
// The warning for a store that cannot be opened: what to do, the file, and
// SQLite's reason, one per line.
QString storeWarningText(const QString& path, const QString& reason);

} // namespace tarnwick
