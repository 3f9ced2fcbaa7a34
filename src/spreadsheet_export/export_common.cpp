#include "export_common.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <QCoreApplication>
#include <QDate>
#include <QDir>

namespace tarnwick::spreadsheet::detail {

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

QByteArray shortestNumber(double value)
{
    std::array<char, 32> buffer{};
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
    std::array<char, 400> buffer{};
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
    // Read in place: this runs for every row of a large export.
    if (text.size() != 14)
        return std::nullopt;
    const QChar* c = text.constData();
    for (int i = 0; i < 14; ++i) {
        if (c[i] < u'0' || c[i] > u'9')
            return std::nullopt;
    }
    const auto number = [c](int from, int length) {
        int value = 0;
        for (int i = from; i < from + length; ++i)
            value = value * 10 + (c[i].unicode() - u'0');
        return value;
    };
    const TimeParts t{number(0, 4), number(4, 2), number(6, 2), number(8, 2), number(10, 2), number(12, 2)};
    if (t.year < minYear || !QDate::isValid(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 59)
        return std::nullopt;
    return t;
}

} // namespace tarnwick::spreadsheet::detail
