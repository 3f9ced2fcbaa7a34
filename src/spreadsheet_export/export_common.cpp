#include "spreadsheet_export/export_common.h"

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
    std::array<char, 32> buffer {};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc())
        return QByteArray::number(value, 'g', 17);
    return QByteArray(buffer.data(), qsizetype(end - buffer.data()));
}

QByteArray tenthsNumber(double value)
{
    if (!std::isfinite(value))
        return shortestNumber(value);
    // Fixed notation of a double needs at most about 330 characters (1e308, 5e-324).
    std::array<char, 400> buffer {};
    char* const first = buffer.data();
    char* const last = first + buffer.size();
    // One decimal says it all when the value is the double nearest to some
    // k/10; from 2^53 on every double is a whole number.
    const bool tenths = std::abs(value) >= 0x1p53 || std::round(value * 10) / 10 == value;
    std::to_chars_result written = tenths ? std::to_chars(first, last, value, std::chars_format::fixed, 1)
                                          : std::to_chars(first, last, value, std::chars_format::fixed);
    if (written.ec != std::errc())
        return QByteArray::number(value, 'f', 17);
    return QByteArray(first, qsizetype(written.ptr - first));
}

QByteArray blobText(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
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
