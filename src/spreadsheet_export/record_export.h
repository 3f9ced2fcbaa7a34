#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include "spreadsheet_export/time_range.h"

namespace tarnwick::spreadsheet {

enum class ExportFormat {
    Xlsx,
    Csv
};

// An Excel sheet holds 1,048,576 rows; the header takes one of them on every sheet.
inline constexpr std::uint64_t kMaxRowsPerSheet = 1048576;

// The format follows the file name's extension, in any letter case;
// nothing for any other name.
std::optional<ExportFormat> formatForPath(const QString& path);

// ".xlsx", ".csv": the extensions formatForPath accepts.
QStringList exportExtensions();

// Name filters for a save dialog, workbook first ("Excel workbook (*.xlsx);;...").
QString exportNameFilters();

struct ExportOptions {
    // Rows on one sheet of a workbook, header included, the yield's sheet too;
    // clamped to 2..kMaxRowsPerSheet.
    std::uint64_t rowsPerSheet = kMaxRowsPerSheet;
    // Called on the exporting thread with (rows written, rows in the snapshot):
    // once before the first row, every few thousand rows and after the last.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Looked at as often as progress is reported; once it reads true the export
    // stops and leaves no file behind.
    const std::atomic<bool>* cancel = nullptr;
    // Asked at the same moments as cancel, for a caller whose cancel is not a
    // flag of its own (a QPromise).
    std::function<bool()> isCancelled;
    // The rows to write; all of them unless set.
    TimeRange range;
};

struct ExportResult {
    enum class Status {
        Done,
        Cancelled,
        Failed
    };
    Status status = Status::Failed;
    // For the operator: what was written, or what failed and what to do about it.
    QString message;
    std::uint64_t rows = 0; // data rows written (header rows not counted)
    // Sheets of records in the workbook, 0 for CSV; the sheet "Yield by
    // hour" that follows them is not counted.
    std::uint64_t sheets = 0;
    // Rows of a range's export left out because their time field holds no
    // valid time, so no range takes them in; only all records include them.
    std::uint64_t leftOut = 0;

    bool ok() const { return status == Status::Done; }
};

// What an export stopped by its cancel reports.
ExportResult cancelledExport();

// Says that rows were left out of a range's export (ExportResult::leftOut).
QString leftOutNotice(std::uint64_t rows);

// Writes fields 1 to 6 of every row of the table "data" (of options.range) in
// the SQLite file at databasePath to outputPath, as an .xlsx workbook or a .csv file chosen by the
// extension; a workbook gets the sheet "Yield by hour" after the records'
// sheets: PASS and FAIL of those rows by the hour of their time of
// reception, with the yield, and charts of them. The database is opened read-only and read in one transaction, so
// the file is a snapshot of the table as it stood when the export began, while
// other connections go on inserting. Rows are streamed; memory use does not
// grow with the table. The file appears under outputPath only when complete:
// it is written beside it under a temporary name and renamed at the end, and
// a failed or cancelled export leaves a file already there untouched.
//
// Safe to run on any thread; it never throws.
ExportResult exportRecords(const QString& databasePath, const QString& outputPath, const ExportOptions& options = {});

} // namespace tarnwick::spreadsheet
