#pragma once

#include <QString>

namespace tarnwick {

class RecordStore;

// The database file sits beside the program.
QString storePath(const QString& programDirectory);

// The steps over the store (see RecordStore's open, reopen and deleteAll).
void OpenStore(RecordStore& store, const QString& programDirectory);
void ReopenStore(RecordStore& store);
void DeleteAllRecords(RecordStore& store);

// A few words in the program's language on why the store takes no rows,
// from SQLite's extended result code; SQLite's own text says the rest.
QString writeFailureSummary(int code);

QString storeWarningTitle();
// The warning for a store that cannot be opened: what to do, the file, and
// SQLite's reason, one per line.
QString storeWarningText(const QString& path, const QString& reason);

} // namespace tarnwick
