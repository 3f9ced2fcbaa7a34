#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include "control_error.h"
#include "export_common.h"
#include "sqlite_db.h"
#include "time_range.h"

namespace tarnwick::spreadsheet::detail {

// The snapshot of the table "data" an export writes, read through a
// connection of the export's own: fields 1 to 6 of the rows in range, in
// rowid order. Throws Failure with an operator message.
class RecordSource {
public:
    RecordSource(const QString& path, const TimeRange& range);

    const QStringList& names() const { return names_; }
    // Rows of the snapshot in range, counted before the first is read.
    std::uint64_t total() const { return total_; }
    // Rows of the snapshot a range leaves out whatever its ends, since their
    // time field holds no time of reception; 0 for all records.
    std::uint64_t leftOut() const { return leftOut_; }
    const sqlite::Stmt& row() const { return rows_; }
    int columns() const { return int(names_.size()); }

    bool next();

    // Lets writers on other connections checkpoint past the snapshot again.
    void release();

private:
    void read();
    Failure openFailure(const ControlError& e) const;
    Failure readFailure(const ControlError& e) const;
    void readDefinition();
    QString whereClause() const;
    void bindRange(sqlite::Stmt& statement) const;
    void prepareRows();
    QString rowidName() const;

    QString path_;
    TimeRange range_;
    sqlite::Db db_;
    sqlite::Stmt rows_;
    QStringList allNames_;
    QStringList names_;
    bool hasRowid_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t leftOut_ = 0;
};

} // namespace tarnwick::spreadsheet::detail
