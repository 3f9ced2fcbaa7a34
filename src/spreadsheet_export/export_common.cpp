/*
 * Turns numbers, blobs, time texts, paths and errno values into what an export writes or tells the
 * operator. The functions share no state, so a writer may call them in any order. For doubles, the
 * CSV writer picks tenthsNumber or shortestNumber by column.
 */
#include "spreadsheet_export/export_common.h"

#include "record/record_text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <QCoreApplication>
#include <QDir>

namespace tarnwick::spreadsheet::detail {

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

QString systemReason(int error)
{
    // strerror follows the C library's locale, which need not be the
    // program's language (tarnwick.ini may choose it).
    switch (error) {
    case ENOSPC:
        return RecordExport::tr("No space left on device");
    case EDQUOT:
        return RecordExport::tr("Disk quota exceeded");
    case EFBIG:
        return RecordExport::tr("File too large");
    case EACCES:
        return RecordExport::tr("Permission denied");
    case EPERM:
        return RecordExport::tr("Operation not permitted");
    case EROFS:
        return RecordExport::tr("Read-only file system");
    case EIO:
        return RecordExport::tr("Input/output error");
    case ENOENT:
        return RecordExport::tr("No such file or directory");
    case ENOTDIR:
        return RecordExport::tr("Not a directory");
    default:
        return qt_error_string(error);
    }
}

QByteArray shortestNumber(double value)
{
    std::array<char, 32> buffer {};
    // The shortest form of a double takes at most 24 characters, so 32 suffice; to_chars adds no
    // terminating zero, hence the length taken from end.
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc())
        return QByteArray::number(value, 'g', 17);
    return QByteArray(buffer.data(), qsizetype(end - buffer.data()));
}

// Infinity and NaN have no fixed-point digits, so they go to shortestNumber.
QByteArray tenthsNumber(double value) { return std::isfinite(value) ? tenthsText(value) : shortestNumber(value); }

QByteArray blobText(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    // Invalid UTF-8 decodes to replacement characters and so encodes back differently: the bytes
    // FF 41 come out as "FF41".
    if (text.toUtf8() == bytes)
        return bytes;
    return bytes.toHex().toUpper();
}

std::optional<TimeParts> parseTimeText(const QString& text, int minYear)
{
    const std::optional<TimeParts> t = readReceptionTime(text);
    // With minYear 1, a time in year 0 gives nothing, and CsvWriter then writes its text
    // unchanged.
    if (!t || t->year < minYear)
        return std::nullopt;
    return t;
}

} // namespace tarnwick::spreadsheet::detail
