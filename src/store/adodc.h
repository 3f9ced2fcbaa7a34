#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "store/recordset.h"
#include "db/sqlite_db.h"

namespace tarnwick {

enum CommandTypeEnum : int {
    adCmdTable = 2
};

// The data control: holds the connection to the database file and the one
// record set over its record source that the grid is bound to.
//
// The connection string is the path of the SQLite file.
class Adodc : public QObject {
    Q_OBJECT
public:
    explicit Adodc(QObject* parent = nullptr);
    ~Adodc() override;

    QString ConnectionString() const { return connectionString_; }
    void setConnectionString(const QString& path);

    // Only a table can be the record source.
    void setCommandType(int type);

    QString RecordSource() const { return recordSource_; }
    void setRecordSource(const QString& source);

    // Connects if not yet connected, then builds the record set anew from
    // its source. Throws ControlError with the engine's reason.
    void Refresh();

    // The record set now open; throws when there is none.
    tarnwick::Recordset* Recordset();
    // The record set object whether or not it is open, for binding a view.
    tarnwick::Recordset* recordsetObject() { return recordset_; }

    // The connection, opened on first use.
    sqlite::Db& Connection();
    // Closes the record set (its waiting rows stay) and the connection, so
    // that the next use opens the file at the path anew.
    void closeConnection();

private:
    QString connectionString_;
    QString recordSource_;
    sqlite::Db db_;
    tarnwick::Recordset* recordset_ = nullptr;
};

} // namespace tarnwick
