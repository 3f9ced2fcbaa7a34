#include "store.h"

#include <QDir>

#include "adodc.h"
#include "control_error.h"
#include "datagrid.h"
#include "sqlite_db.h"

namespace tarnwick {

namespace {

void prepareFile(sqlite::Db& db)
{
    if (db.isReadOnly())
        throw ControlError(QStringLiteral("attempt to write a readonly database (the file is read-only)"));
    // The file is checked before anything about it changes: an operator's
    // file that cannot serve is left exactly as it was.
    sqlite::Stmt table(db, QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE name = 'data' AND type = 'table'"));
    table.step();
    if (table.columnInt64(0) > 0) {
        sqlite::Stmt probe(db, QStringLiteral("SELECT * FROM data LIMIT 0"));
        if (probe.columnCount() < kStoreFieldCount)
            throw ControlError(QStringLiteral("table \"data\" has %1 fields; at least %2 are needed")
                                   .arg(probe.columnCount())
                                   .arg(kStoreFieldCount));
    }
    table.reset();
    db.exec("PRAGMA journal_mode=WAL");
    // Each commit is on disk before the program waits for the next frame.
    db.exec("PRAGMA synchronous=FULL");
    // Debian builds SQLite with secure delete on, which would overwrite every
    // freed page of a million-row delete.
    db.exec("PRAGMA secure_delete=FAST");
    // The window must never wait on another program's lock; a refused commit
    // keeps its rows and is retried.
    db.exec("PRAGMA busy_timeout=0");
    db.exec("CREATE TABLE IF NOT EXISTS data ("
            "id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, reading1 REAL, "
            "reading2 INTEGER, result TEXT, reading4 INTEGER)");
}

} // namespace

QString storePath(const QString& programDirectory)
{
    return QDir(programDirectory).absoluteFilePath(QStringLiteral("record.db"));
}

void OpenStore(Adodc& adodc, const QString& programDirectory)
{
    adodc.setConnectionString(storePath(programDirectory));
    prepareFile(adodc.Connection());
    adodc.setCommandType(adCmdTable);
    adodc.setRecordSource(QStringLiteral("data"));
    adodc.Refresh();
    const int fields = adodc.Recordset()->fieldCount();
    if (fields < kStoreFieldCount) {
        adodc.Recordset()->Close();
        throw ControlError(QStringLiteral("table \"data\" has %1 fields; at least %2 are needed").arg(fields).arg(kStoreFieldCount));
    }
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

void HideFirstColumn(DataGrid& grid) { grid.Columns(0).setVisible(false); }

QString storeWarningTitle() { return QStringLiteral("警告"); }

QString storeWarningText(const QString& path, const QString& reason)
{
    return QStringLiteral("数据库不能正常使用,请确认后重新启动本程序") + QLatin1Char('\n') + QDir::toNativeSeparators(path)
        + QLatin1Char('\n') + reason;
}

} // namespace tarnwick
