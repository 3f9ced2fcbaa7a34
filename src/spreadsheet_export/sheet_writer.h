#pragma once

#include <QStringList>

#include "db/sqlite_db.h"
#include "record/record_layout.h"

namespace tarnwick::spreadsheet::detail {

// Field positions within an exported row, which holds the record's fields only.
inline constexpr int kTimeColumn = record::FieldTime - record::kFirstRecordField;
inline constexpr int kReading1Column = record::FieldReading1 - record::kFirstRecordField;
inline constexpr int kResultColumn = record::FieldResult - record::kFirstRecordField;

// One form of export file. Failures are thrown as Failure.
class SheetWriter {
public:
    virtual ~SheetWriter() = default;
    virtual void header(const QStringList& names) = 0;
    // Writes the current row of source, whose column 0 is the time field.
    virtual void row(const sqlite::Stmt& source, int columns) = 0;
    // Completes the file; it is whole once this returns.
    virtual void finish() = 0;
};

} // namespace tarnwick::spreadsheet::detail
