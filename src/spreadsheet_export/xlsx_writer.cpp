#include "spreadsheet_export/xlsx_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QVariant>

#include "spreadsheet_export/export_common.h"
#include "spreadsheet_export/record_export.h"

namespace tarnwick::spreadsheet::detail {

namespace {

constexpr const char* kYieldSheet = "Yield by hour";
// Right of the table, one column apart: the notes, and below them the charts.
constexpr lxw_col_t kYieldNoteColumn = 5;

// Excel refuses longer cell texts; the CSV file keeps them whole.
constexpr qsizetype kMaxCellChars = 32767;

// The failures of a close after which the library leaves the system's
// reason in errno: those of creating and writing files.
bool failedWithErrno(lxw_error error)
{
    switch (error) {
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_PARAMETER_ERROR:
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
        return true;
    default:
        return false;
    }
}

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

XlsxWriter::XlsxWriter(const QString& path, const QString& shownPath, std::uint64_t rowsPerSheet, std::uint64_t total)
    : shownPath_(shownPath), rowsPerSheet_(std::clamp<std::uint64_t>(rowsPerSheet, 2, kMaxRowsPerSheet)),
      // The library's own scratch files go beside the result, not to a
      // temporary folder that may live in memory.
      tmpdir_(QFile::encodeName(QFileInfo(path).absolutePath())), fileName_(QFile::encodeName(path))
{
    lxw_workbook_options options {};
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
    percentFormat_ = workbook_add_format(book_);
    format_set_num_format(percentFormat_, "0.0%");
}

XlsxWriter::~XlsxWriter()
{
    if (!book_)
        return;
    closeScratchFiles();
    lxw_workbook_free(book_);
}

void XlsxWriter::header(const QStringList& names)
{
    header_.clear();
    for (const QString& name : names)
        header_.push_back(name.toUtf8());
    startSheet();
}

void XlsxWriter::row(const sqlite::Stmt& source, int columns)
{
    if (next_ >= rowsPerSheet_)
        startSheet();
    // What a failed write of the scratch file during this row leaves.
    errno = 0;
    const auto r = lxw_row_t(next_);
    // For the yield by hour, from the values the cells are written from,
    // so the rows are read once. A time as the ranges take it
    // (storedReceptionTime), whether or not the cell can show it as one.
    std::optional<TimeParts> time;
    HourlyYield::Verdict verdict = HourlyYield::Verdict::Other;
    for (int i = 0; i < columns; ++i) {
        const auto c = lxw_col_t(i);
        const QVariant value = source.column(i);
        switch (value.typeId()) {
        case QMetaType::UnknownType:
            break;
        case QMetaType::LongLong:
            writeNumber(r, c, double(value.toLongLong()));
            if (i == kTimeColumn)
                time = storedReceptionTime(value);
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
            if (i == kTimeColumn)
                time = storedReceptionTime(value);
            break;
        default: {
            const QString text = value.toString();
            if (i == kTimeColumn)
                time = readReceptionTime(QStringView(text));
            else if (i == kResultColumn && value.typeId() == QMetaType::QString)
                verdict = text == QLatin1String(record::kPass) ? HourlyYield::Verdict::Pass
                    : text == QLatin1String(record::kFail)     ? HourlyYield::Verdict::Fail
                                                               : HourlyYield::Verdict::Other;
            // Excel's calendar starts in 1900, so earlier years stay text.
            if (i == kTimeColumn && time && time->year >= 1900) {
                lxw_datetime cell {time->year, time->month, time->day, time->hour, time->minute, double(time->second)};
                check(worksheet_write_datetime(sheet_, r, c, &cell, dateFormat_));
            } else {
                writeText(r, c, fitCell(text).toUtf8());
            }
            break;
        }
        }
    }
    checkScratch(errno);
    yield_.add(time, verdict);
    ++next_;
}

void XlsxWriter::finish()
{
    // The last row and what the scratch files still buffer are written
    // here, where a failure is seen with its reason. Left to the library's
    // close, a failure there says only that zipping failed, after printing
    // its own English to stderr.
    if (sheet_)
        lxw_worksheet_write_single_row(sheet_);
    writeYieldSheet();
    for (lxw_worksheet* sheet : allSheets_) {
        errno = 0;
        if (std::fflush(sheet->optimize_tmpfile) != 0 || std::ferror(sheet->optimize_tmpfile))
            failScratch(errno);
    }
    // A close that fails frees the workbook without closing the scratch
    // files of the sheets it had not packed yet, each a deleted file that
    // keeps its room on the disk while it is open; they are known after
    // it by their descriptors.
    struct Scratch {
        int fd;
        dev_t device;
        ino_t inode;
    };
    std::vector<Scratch> scratch;
    for (lxw_worksheet* sheet : allSheets_) {
        struct stat st { };
        const int fd = fileno(sheet->optimize_tmpfile);
        if (::fstat(fd, &st) == 0)
            scratch.push_back({fd, st.st_dev, st.st_ino});
    }
    lxw_workbook* book = std::exchange(book_, nullptr);
    errno = 0;
    const lxw_error error = workbook_close(book);
    const int reason = errno;
    if (error != LXW_NO_ERROR) {
        for (const Scratch& file : scratch) {
            struct stat st { };
            // Deleted, and the very file: a descriptor the library closed
            // and the process reused names another.
            if (::fstat(file.fd, &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode && st.st_nlink == 0)
                ::close(file.fd);
        }
    }
    if (failedWithErrno(error) && reason != 0)
        throw Failure {
            RecordExport::tr("Cannot write the workbook %1: %2. Check that the disk has free space and that you may "
                             "write there.")
                .arg(shownPath_, systemReason(reason))};
    check(error);
}

void XlsxWriter::startSheet()
{
    sheet_ = workbook_add_worksheet(book_, nullptr);
    if (!sheet_)
        throw Failure {
            RecordExport::tr("Cannot add sheet %1 to the workbook %2.").arg(QString::number(sheets_ + 1), shownPath_)};
    allSheets_.push_back(sheet_);
    ++sheets_;
    // Wide enough for "yyyy-mm-dd hh:mm:ss"; the header stays in view.
    check(worksheet_set_column(sheet_, 0, 0, 20, nullptr));
    worksheet_freeze_panes(sheet_, 1, 0);
    errno = 0;
    for (std::size_t i = 0; i < header_.size(); ++i)
        writeText(0, lxw_col_t(i), header_[i], headerFormat_);
    checkScratch(errno);
    next_ = 1;
}

// The records' sheets are named by the library, in English whatever the
// program's language ("Sheet1"); the yield's sheet, its headings and notes
// are English alike, so that what reads the workbook finds them by name.
void XlsxWriter::writeYieldSheet()
{
    sheet_ = workbook_add_worksheet(book_, kYieldSheet);
    if (!sheet_)
        throw Failure {RecordExport::tr("Cannot add sheet %1 to the workbook %2.")
                           .arg(QString::fromLatin1(kYieldSheet), shownPath_)};
    // Held in memory, a sheet of one row an hour, rather than streamed:
    // the library then puts the cells' values into the charts, with the
    // hours as text, as spreadsheet programs expect to find them. Streamed,
    // the charts would carry no values and the hours as numbers.
    sheet_->optimize = LXW_FALSE;
    if (sheet_->optimize_tmpfile)
        std::fclose(sheet_->optimize_tmpfile);
    sheet_->optimize_tmpfile = nullptr;
    sheet_->file = nullptr;
    check(worksheet_set_column(sheet_, 0, 0, 17, nullptr));
    check(worksheet_set_column(sheet_, 1, 3, 9, nullptr));
    worksheet_freeze_panes(sheet_, 1, 0);

    const HourlyYield::Hours& hours = yield_.hours();
    // Header included, as on the records' sheets.
    const std::uint64_t shownHours = std::min<std::uint64_t>(hours.size(), rowsPerSheet_ - 1);
    std::vector<QByteArray> notes;
    if (hours.empty())
        notes.push_back("No record here has a valid time of reception and a result of PASS or FAIL.");
    else
        notes.push_back("Hours without a record of PASS or FAIL are left out.");
    const auto count = [](std::uint64_t n, const char* one, const char* many) {
        return n == 1 ? QByteArray(one) : QByteArray(many).replace("%1", QByteArray::number(quint64(n)));
    };
    if (const std::uint64_t n = yield_.withoutTime())
        notes.push_back(count(n, "1 record without a valid time of reception is not counted in any hour.",
                              "%1 records without a valid time of reception are not counted in any hour."));
    if (const std::uint64_t n = yield_.withoutVerdict())
        notes.push_back(count(n, "1 record whose result is neither PASS nor FAIL is not counted.",
                              "%1 records whose result is neither PASS nor FAIL are not counted."));
    if (const std::uint64_t n = hours.size() - shownHours)
        notes.push_back(count(n, "1 later hour did not fit on this sheet and is left out.",
                              "%1 later hours did not fit on this sheet and are left out."));

    for (const auto& [column, name] : {std::pair {0, "hour"}, {1, "PASS"}, {2, "FAIL"}, {3, "yield"}})
        writeText(0, lxw_col_t(column), name, headerFormat_);
    auto hour = hours.begin();
    const std::uint64_t rows = std::max<std::uint64_t>(shownHours + 1, notes.size());
    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto r = lxw_row_t(i);
        if (i >= 1 && i <= shownHours) {
            const std::int64_t key = hour->first;
            const HourlyYield::Counts counts = hour->second;
            ++hour;
            // Text, not a date: a chart over dates puts the hours of a day
            // on one place of a date axis.
            char text[32];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:00", int(key / 1000000), int(key / 10000 % 100),
                          int(key / 100 % 100), int(key % 100));
            writeText(r, 0, QByteArray(text));
            check(worksheet_write_number(sheet_, r, 1, double(counts.pass), nullptr));
            check(worksheet_write_number(sheet_, r, 2, double(counts.fail), nullptr));
            check(worksheet_write_number(sheet_, r, 3, double(counts.pass) / double(counts.pass + counts.fail),
                                         percentFormat_));
        }
        if (i < notes.size())
            writeText(r, kYieldNoteColumn, notes[i]);
    }
    if (shownHours > 0)
        insertYieldCharts(lxw_row_t(notes.size() + 1), shownHours);
}

// The library draws no chart of columns and a line together, nor a second
// axis: the counts and the yield get a chart each, one below the other.
void XlsxWriter::insertYieldCharts(lxw_row_t below, std::uint64_t hours)
{
    const auto last = lxw_row_t(hours);
    lxw_chart* counts = workbook_add_chart(book_, LXW_CHART_COLUMN);
    lxw_chart* yield = workbook_add_chart(book_, LXW_CHART_LINE);
    if (!counts || !yield)
        check(LXW_ERROR_MEMORY_MALLOC_FAILED);
    for (const auto& [column, colour] : {std::pair {1, 0x43A047u}, {2, 0xE53935u}}) {
        lxw_chart_series* series = chart_add_series(counts, nullptr, nullptr);
        if (!series)
            check(LXW_ERROR_MEMORY_MALLOC_FAILED);
        chart_series_set_categories(series, kYieldSheet, 1, 0, last, 0);
        chart_series_set_values(series, kYieldSheet, 1, lxw_col_t(column), last, lxw_col_t(column));
        chart_series_set_name_range(series, kYieldSheet, 0, lxw_col_t(column));
        lxw_chart_fill fill {};
        fill.color = colour;
        chart_series_set_fill(series, &fill);
    }
    chart_title_set_name(counts, "PASS and FAIL by hour");
    chart_axis_set_name(counts->y_axis, "Records");
    chart_legend_set_position(counts, LXW_CHART_LEGEND_BOTTOM);

    lxw_chart_series* series = chart_add_series(yield, nullptr, nullptr);
    if (!series)
        check(LXW_ERROR_MEMORY_MALLOC_FAILED);
    chart_series_set_categories(series, kYieldSheet, 1, 0, last, 0);
    chart_series_set_values(series, kYieldSheet, 1, 3, last, 3);
    chart_series_set_name_range(series, kYieldSheet, 0, 3);
    lxw_chart_line line {};
    line.color = 0x1E88E5u;
    chart_series_set_line(series, &line);
    chart_series_set_marker_type(series, LXW_CHART_MARKER_CIRCLE);
    chart_title_set_name(yield, "Yield by hour");
    chart_axis_set_min(yield->y_axis, 0);
    chart_axis_set_max(yield->y_axis, 1);
    chart_axis_set_num_format(yield->y_axis, "0%");
    chart_legend_set_position(yield, LXW_CHART_LEGEND_NONE);

    lxw_chart_options place {};
    place.x_scale = 1.6;
    place.y_scale = 1.2;
    check(worksheet_insert_chart_opt(sheet_, below, kYieldNoteColumn, counts, &place));
    // The first chart's height (288 pixels scaled) in rows of 20 pixels, and one between.
    check(worksheet_insert_chart_opt(sheet_, below + 19, kYieldNoteColumn, yield, &place));
}

void XlsxWriter::writeNumber(lxw_row_t r, lxw_col_t c, double number)
{
    check(worksheet_write_number(sheet_, r, c, number, c == kReading1Column ? tenthsFormat_ : nullptr));
}

void XlsxWriter::writeText(lxw_row_t r, lxw_col_t c, const QByteArray& utf8, lxw_format* format)
{
    check(worksheet_write_string(sheet_, r, c, utf8.constData(), format));
}

// In constant-memory mode the library writes each finished row to a
// scratch file and does not check the write: a disk that fills up would
// lose rows unseen, and a workbook closed once there was room again would
// lack them.
void XlsxWriter::checkScratch(int error) const
{
    if (sheet_ && sheet_->optimize_tmpfile && std::ferror(sheet_->optimize_tmpfile))
        failScratch(error);
}

void XlsxWriter::failScratch(int error) const
{
    throw Failure {
        RecordExport::tr("Cannot write the workbook %1: %2. Check that the disk has free space and that you may "
                         "write there.")
            .arg(shownPath_,
                 error != 0 ? systemReason(error) : RecordExport::tr("its scratch file cannot be written"))};
}

// The library frees a workbook it did not write without closing the
// sheets' scratch files: each would keep its descriptor, and its deleted
// file its room on the disk, for as long as the program runs.
void XlsxWriter::closeScratchFiles()
{
    for (lxw_worksheet* sheet : allSheets_) {
        if (sheet->optimize_tmpfile)
            std::fclose(sheet->optimize_tmpfile);
        sheet->optimize_tmpfile = nullptr;
        sheet->file = nullptr;
    }
}

void XlsxWriter::check(lxw_error error) const
{
    if (error != LXW_NO_ERROR)
        throw Failure {
            RecordExport::tr("Cannot write the workbook %1: %2. Check that the disk has free space and that you may "
                             "write there.")
                .arg(shownPath_, QString::fromUtf8(lxw_strerror(error)))};
}

} // namespace tarnwick::spreadsheet::detail
