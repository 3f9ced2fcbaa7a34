#include "spreadsheet_export/csv_writer.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QVariant>

#include "spreadsheet_export/export_common.h"

namespace tarnwick::spreadsheet::detail {

namespace {

// Large enough that the system's calls cost nothing beside the rows' text.
constexpr qsizetype kBufferBytes = 64 * 1024;

} // namespace

CsvWriter::CsvWriter(const QString& path, const QString& shownPath) : shownPath_(shownPath)
{
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0)
        fail(errno);
    buffer_.reserve(kBufferBytes + 4096);
    // Spreadsheet programs read the file as UTF-8 only with the mark.
    put(QByteArrayLiteral("\xEF\xBB\xBF"));
}

CsvWriter::~CsvWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void CsvWriter::header(const QStringList& names)
{
    line_.clear();
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (i > 0)
            line_ += ',';
        appendText(names[i].toUtf8());
    }
    endLine();
}

void CsvWriter::row(const sqlite::Stmt& source, int columns)
{
    line_.clear();
    for (int i = 0; i < columns; ++i) {
        if (i > 0)
            line_ += ',';
        const QVariant value = source.column(i);
        switch (value.typeId()) {
        case QMetaType::UnknownType:
            break;
        case QMetaType::LongLong:
            line_ += QByteArray::number(value.toLongLong());
            // A reading in tenths keeps its decimal, as the workbook shows it.
            if (i == kReading1Column)
                line_ += ".0";
            break;
        case QMetaType::Double:
            line_ += i == kReading1Column ? tenthsNumber(value.toDouble()) : shortestNumber(value.toDouble());
            break;
        case QMetaType::QByteArray:
            appendText(blobText(value.toByteArray()));
            break;
        default:
            if (i == kTimeColumn)
                appendTime(value.toString());
            else
                appendText(value.toString().toUtf8());
            break;
        }
    }
    endLine();
}

void CsvWriter::finish()
{
    writeOut();
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
        fail(errno);
}

// Quoted as RFC 4180 asks; an empty text is quoted so it differs from an
// empty (NULL) field. Tab and semicolon are quoted too: import dialogs split
// on them by default. A text a spreadsheet would run as a formula gets a
// leading apostrophe, inside quotes, and is shown as the text it is.
void CsvWriter::appendText(const QByteArray& text)
{
    const bool formula = !text.isEmpty() && QByteArrayView("=+-@\t\r").contains(text.front());
    const bool quote = formula || text.isEmpty() || text.contains(',') || text.contains('"') || text.contains('\r')
        || text.contains('\n') || text.contains('\t') || text.contains(';');
    if (!quote) {
        line_ += text;
        return;
    }
    line_ += '"';
    if (formula)
        line_ += '\'';
    for (const char c : text) {
        if (c == '"')
            line_ += '"';
        line_ += c;
    }
    line_ += '"';
}

// The 14 digits the row writer stores read as a number in every client;
// written out as a date and time they read as one. Any other text stays as it is.
void CsvWriter::appendTime(const QString& text)
{
    if (!parseTimeText(text, 1)) {
        appendText(text.toUtf8());
        return;
    }
    const QByteArray digits = text.toLatin1();
    const char* d = digits.constData();
    line_.append(d, 4).append('-').append(d + 4, 2).append('-').append(d + 6, 2).append(' ');
    line_.append(d + 8, 2).append(':').append(d + 10, 2).append(':').append(d + 12, 2);
}

void CsvWriter::endLine()
{
    line_ += "\r\n";
    put(line_);
}

void CsvWriter::put(const QByteArray& bytes)
{
    buffer_ += bytes;
    if (buffer_.size() >= kBufferBytes)
        writeOut();
}

void CsvWriter::writeOut()
{
    const char* data = buffer_.constData();
    qsizetype left = buffer_.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, std::size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        // A short write is followed by one that says why it stopped.
        data += written;
        left -= written;
    }
    buffer_.resize(0);
}

void CsvWriter::fail(int error)
{
    throw Failure {
        RecordExport::tr("Cannot write %1: %2. Check that the disk has free space and that you may write there.")
            .arg(shownPath_, systemReason(error))};
}

} // namespace tarnwick::spreadsheet::detail
