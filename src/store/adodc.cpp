#include "store/adodc.h"

#include <sqlite3.h>

#include <QCoreApplication>

#include "common/control_error.h"

namespace tarnwick {

Adodc::Adodc(QObject* parent) : QObject(parent) { recordset_ = new tarnwick::Recordset(db_, this); }

Adodc::~Adodc()
{
    // The record set writes its last rows through the connection, so it goes first.
    delete recordset_;
    recordset_ = nullptr;
}

void Adodc::setConnectionString(const QString& path)
{
    if (path != connectionString_ && db_.isOpen()) {
        if (recordset_->isOpen())
            recordset_->Close();
        db_.close();
    }
    connectionString_ = path;
}

void Adodc::setCommandType(int type)
{
    if (type != adCmdTable)
        throw ControlError(QStringLiteral("Only a table can be the record source"));
}

void Adodc::setRecordSource(const QString& source) { recordSource_ = source; }

sqlite::Db& Adodc::Connection()
{
    if (!db_.isOpen()) {
        if (connectionString_.isEmpty())
            throw ControlError(QStringLiteral("No database file is set"));
        sqlite::Db db = sqlite::Db::open(connectionString_, sqlite::Db::Mode::ReadWriteCreate);
        // SQLite falls back to reading a file it may not write. Such a
        // connection never takes a row, even once the file may be written
        // again, so it counts as no connection: the next use opens the file anew.
        if (db.isReadOnly())
            throw ControlError(
                QCoreApplication::translate("Store", "attempt to write a readonly database (the file is read-only)"),
                SQLITE_READONLY);
        db_ = std::move(db);
    }
    return db_;
}

void Adodc::Refresh()
{
    Connection();
    if (recordSource_.isEmpty())
        throw ControlError(QStringLiteral("No record source is set"));
    if (recordset_->isOpen())
        recordset_->Close();
    recordset_->Open(recordSource_);
}

void Adodc::closeConnection()
{
    if (recordset_->isOpen())
        recordset_->Close();
    recordset_->forgetIndex();
    // Its log first goes into the file it belongs to: it sits at the path,
    // where a new file would take it for its own.
    if (db_.isOpen())
        db_.checkpoint();
    db_.close();
}

tarnwick::Recordset* Adodc::Recordset()
{
    if (!recordset_->isOpen())
        throw ControlError(QStringLiteral("The data control has no open record set"));
    return recordset_;
}

} // namespace tarnwick
