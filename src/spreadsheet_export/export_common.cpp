/*
 * Turns numbers, blobs, times and paths into the forms an export uses, with a fallback where a
 * value does not fit the usual form.
 */
#include "spreadsheet_export/export_common.h"

#include "record/record_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <QCoreApplication>
#include <QDir>

namespace tarnwick::spreadsheet::detail {

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

QByteArray shortestNumber(double value)
{
    // Ample room: a long case such as -2.2250738585072014e-308 takes 24 characters.
    std::array<char, 32> buffer {};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc())
        return QByteArray::number(value, 'g', 17);
    // to_chars writes no closing zero, so the length comes from end.
    return QByteArray(buffer.data(), qsizetype(end - buffer.data()));
}

QByteArray tenthsNumber(double value) { return std::isfinite(value) ? tenthsText(value) : shortestNumber(value); }

QByteArray blobText(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    // Bytes that are not UTF-8 do not survive the round trip: a lone FF comes back as EF BF BD, so
    // it is written as "FF".
    if (text.toUtf8() == bytes)
        return bytes;
    return bytes.toHex().toUpper();
}

std::optional<TimeParts> parseTimeText(const QString& text, int minYear)
{
    const std::optional<TimeParts> t = readReceptionTime(text);
    if (!t || t->year < minYear)
        return std::nullopt;
    return t;
}

} // namespace tarnwick::spreadsheet::detail
