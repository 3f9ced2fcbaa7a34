#include "store/store.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>

#include "store/adodc.h"
#include "common/control_error.h"
#include "record/record_layout.h"
#include "db/sqlite_db.h"

namespace tarnwick {

namespace {

// Gives free functions a tr() in the "Store" translation context, the same one writeFailureSummary
// names outright.
struct StoreText {
    Q_DECLARE_TR_FUNCTIONS(Store)
};

QString tableName() { return QString::fromLatin1(record::kTable); }

// The one rule for a table that is there already: at least the program's
// fields, read by position.
void requireEnoughFields(int fields)
{
    if (!record::hasEnoughFields(fields))
        throw ControlError(StoreText::tr("table \"%1\" has %2 fields; at least %3 are needed")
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
        throw ControlError(StoreText::tr("attempt to write a readonly database (the file is read-only)"));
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
        throw ControlError(type == QLatin1String("view")
                               ? StoreText::tr("\"%1\" is a view, not a table").arg(tableName())
                               : StoreText::tr("\"%1\" is an index, not a table").arg(tableName()));
    sqlite::Stmt probe(db, QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(sqlite::quoteIdentifier(tableName())));
    requireEnoughFields(probe.columnCount());
    return true;
}

void configureConnection(sqlite::Db& db)
{
    // Each commit is on disk before the program waits for the next frame.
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

void OpenStore(Adodc& adodc, const QString& programDirectory)
{
    adodc.setConnectionString(storePath(programDirectory));
    adodc.recordsetObject()->setRescueFolders(programDirectory, RescueStore::fallbackFolder(),
                                              storePath(programDirectory));
    sqlite::Db& db = adodc.Connection();
    const bool hadTable = checkFile(db);
    configureConnection(db);
    if (!hadTable)
        db.exec(record::kCreateTable);
    adodc.setCommandType(adCmdTable);
    adodc.setRecordSource(tableName());
    // Reading the rowids walks the table's whole tree, so a damaged page
    // fails here, before the file is written.
    adodc.Refresh();
    try {
        requireEnoughFields(adodc.Recordset()->fieldCount());
    } catch (const ControlError&) {
        adodc.Recordset()->Close();
        throw;
    }
    db.exec("PRAGMA journal_mode=WAL");
    // The first read through the log builds its index in shared memory. Left
    // to the result count's connection, which starts with the store, that
    // build holds the log's locks for a moment and the window's first commit
    // (which never waits) is refused as locked.
    db.exec("PRAGMA schema_version");
}

void ReopenStore(Adodc& adodc, const QString& programDirectory)
{
    // The old connection goes first: closing it copies its log into the
    // file it has open and removes the log at the path, which a new file
    // there must not take for its own.
    adodc.closeConnection();
    OpenStore(adodc, programDirectory);
}

void DeleteAllRecords(Adodc& adodc)
{
    adodc.Refresh();
    Recordset* records = adodc.Recordset();
    records->Delete(adAffectAll);
    records->Save();
    records->Close();
    records->Open();
    adodc.Refresh();
}

QString writeFailureSummary(int code)
{
    // The low byte of an extended result code is its primary code, so SQLITE_IOERR_WRITE (778, or
    // 0x30A) becomes SQLITE_IOERR (10) and shares its words.
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QCoreApplication::translate("Store", "locked by another program");
    case SQLITE_FULL:
        return QCoreApplication::translate("Store", "disk full");
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return QCoreApplication::translate("Store", "database read-only");
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        return QCoreApplication::translate("Store", "cannot write the file");
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return QCoreApplication::translate("Store", "rows refused by the table");
    // Code 0, which StoreError carries when the words are the store's own, lands here too.
    default:
        return QCoreApplication::translate("Store", "database takes no writes");
    }
}

// It stands where the port warning reported a store that cannot be opened,
// so it keeps that warning's title.
QString storeWarningTitle() { return QStringLiteral("警告"); }

QString storeWarningText(const QString& path, const QString& reason)
{
    return StoreText::tr("The database cannot be used; check it and start the program again.") + QLatin1Char('\n')
        + QDir::toNativeSeparators(path) + QLatin1Char('\n') + reason;
}

} // namespace tarnwick
