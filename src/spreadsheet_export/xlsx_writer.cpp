/*
 * Streams query rows into an Excel workbook through libxlsxwriter, choosing each cell's form by
 * the type of the value. header() must come first, as it keeps the names and opens the first
 * sheet; row() then fills sheets and opens further ones, and finish() writes the file. Library
 * errors pass through check() and leave as a Failure. A writer destroyed before finish() only
 * frees the workbook.
 */
#include "spreadsheet_export/xlsx_writer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <QFileInfo>
#include <QVariant>

#include "spreadsheet_export/export_common.h"
#include "spreadsheet_export/record_export.h"

namespace tarnwick::spreadsheet::detail {

namespace {

// Excel refuses longer cell texts; the CSV file keeps them whole.
constexpr qsizetype kMaxCellChars = 32767;

// Counts UTF-16 units and does not split a surrogate pair: if the last unit kept would be the
// first half of a pair, 32766 units remain. Without the cut, the library would refuse the cell and
// check() would end the export over one long text.
QString fitCell(const QString& text)
{
    if (text.size() <= kMaxCellChars)
        return text;
    qsizetype length = kMaxCellChars;
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

} // namespace

// rowsPerSheet includes the header row, so the lower bound of 2 leaves room for at least one
// record on a sheet.
XlsxWriter::XlsxWriter(const QString& path, const QString& shownPath, std::uint64_t rowsPerSheet, std::uint64_t total)
    : shownPath_(shownPath), rowsPerSheet_(std::clamp<std::uint64_t>(rowsPerSheet, 2, kMaxRowsPerSheet)),
      // The library's own scratch files go beside the result, not to a
      // temporary folder that may live in memory.
      tmpdir_(QFile::encodeName(QFileInfo(path).absolutePath())), fileName_(QFile::encodeName(path))
{
    lxw_workbook_options options {};
    // In this mode the library keeps only the current row in memory, so cells must be written in
    // row order and an earlier row cannot be changed.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir_.data();
    // Only a table of several million rows needs zip64, which some readers lack.
    options.use_zip64 = total > 4 * kMaxRowsPerSheet ? LXW_TRUE : LXW_FALSE;
    book_ = workbook_new_opt(fileName_.constData(), &options);
    if (!book_)
        throw Failure {RecordExport::tr("Cannot start the workbook %1: out of memory.").arg(shownPath_)};
    headerFormat_ = workbook_add_format(book_);
    format_set_bold(headerFormat_);
    dateFormat_ = workbook_add_format(book_);
    format_set_num_format(dateFormat_, "yyyy-mm-dd hh:mm:ss");
    // 45.0 beside 45.6, not 45.
    tenthsFormat_ = workbook_add_format(book_);
    format_set_num_format(tenthsFormat_, "0.0");
}

XlsxWriter::~XlsxWriter()
{
    if (book_)
        lxw_workbook_free(book_);
}

void XlsxWriter::header(const QStringList& names)
{
    header_.clear();
    // Kept as UTF-8 because startSheet() writes the same names again on each new sheet.
    for (const QString& name : names)
        header_.push_back(name.toUtf8());
    startSheet();
}

void XlsxWriter::row(const sqlite::Stmt& source, int columns)
{
    // With rowsPerSheet_ at 3, rows 1 and 2 take records and the third record opens a new sheet.
    // Checking before the write, not after it, means a table that exactly fills a sheet leaves no
    // sheet with only a header behind it.
    if (next_ >= rowsPerSheet_)
        startSheet();
    const auto r = lxw_row_t(next_);
    for (int i = 0; i < columns; ++i) {
        const auto c = lxw_col_t(i);
        const QVariant value = source.column(i);
        // An invalid QVariant writes nothing, so its cell stays empty.
        switch (value.typeId()) {
        case QMetaType::UnknownType:
            break;
        case QMetaType::LongLong:
            writeNumber(r, c, double(value.toLongLong()));
            break;
        case QMetaType::Double: {
            const double number = value.toDouble();
            // A workbook has no cell for infinity.
            if (std::isfinite(number))
                writeNumber(r, c, number);
            else
                writeText(r, c, shortestNumber(number));
            break;
        }
        case QMetaType::QByteArray:
            writeText(r, c, blobText(value.toByteArray()));
            break;
        default: {
            const QString text = value.toString();
            // Excel's calendar starts in 1900, so earlier years stay text.
            std::optional<TimeParts> t;
            // Only the time column is tried as a date; text elsewhere that looks like one stays
            // text. Without a parsed time, the original text is written.
            if (i == kTimeColumn)
                t = parseTimeText(text, 1900);
            if (t) {
                lxw_datetime time {t->year, t->month, t->day, t->hour, t->minute, double(t->second)};
                check(worksheet_write_datetime(sheet_, r, c, &time, dateFormat_));
            } else {
                writeText(r, c, fitCell(text).toUtf8());
            }
            break;
        }
        }
    }
    ++next_;
}

void XlsxWriter::finish()
{
    // workbook_close frees the workbook even when it fails. book_ is therefore cleared before
    // check() can throw, or the destructor would free it a second time.
    lxw_workbook* book = std::exchange(book_, nullptr);
    check(workbook_close(book));
}

void XlsxWriter::startSheet()
{
    // A null name lets the library number the sheets itself.
    sheet_ = workbook_add_worksheet(book_, nullptr);
    if (!sheet_)
        throw Failure {
            RecordExport::tr("Cannot add sheet %1 to the workbook %2.").arg(QString::number(sheets_ + 1), shownPath_)};
    ++sheets_;
    // Wide enough for "yyyy-mm-dd hh:mm:ss"; the header stays in view.
    check(worksheet_set_column(sheet_, 0, 0, 20, nullptr));
    worksheet_freeze_panes(sheet_, 1, 0);
    for (std::size_t i = 0; i < header_.size(); ++i)
        writeText(0, lxw_col_t(i), header_[i], headerFormat_);
    // Row 0 holds the header, so records start at index 1 on each sheet.
    next_ = 1;
}

void XlsxWriter::writeNumber(lxw_row_t r, lxw_col_t c, double number)
{
    // The tenths format goes by column, so integers in that column show a decimal too.
    check(worksheet_write_number(sheet_, r, c, number, c == kReading1Column ? tenthsFormat_ : nullptr));
}

void XlsxWriter::writeText(lxw_row_t r, lxw_col_t c, const QByteArray& utf8, lxw_format* format)
{
    check(worksheet_write_string(sheet_, r, c, utf8.constData(), format));
}

// Both values go into one arg call, so a "%2" within the path is not taken for a placeholder.
void XlsxWriter::check(lxw_error error) const
{
    if (error != LXW_NO_ERROR)
        throw Failure {
            RecordExport::tr("Cannot write the workbook %1: %2. Check that the disk has free space and that you may "
                             "write there.")
                .arg(shownPath_, QString::fromUtf8(lxw_strerror(error)))};
}

} // namespace tarnwick::spreadsheet::detail
