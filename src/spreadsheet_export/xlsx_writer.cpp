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
    if (!book_)
        return;
    closeScratchFiles();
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
    if (next_ >= rowsPerSheet_)
        startSheet();
    // What a failed write of the scratch file during this row leaves.
    errno = 0;
    const auto r = lxw_row_t(next_);
    for (int i = 0; i < columns; ++i) {
        const auto c = lxw_col_t(i);
        const QVariant value = source.column(i);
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
    checkScratch(errno);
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

void XlsxWriter::writeNumber(lxw_row_t r, lxw_col_t c, double number)
{
    // The tenths format goes by column, so integers in that column show a decimal too.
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
