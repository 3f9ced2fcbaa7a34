#include "export_common.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <QCoreApplication>
#include <QDate>
#include <QDir>

namespace tarnwick::spreadsheet::detail {

QString tr(const char* text) { return QCoreApplication::translate("RecordExport", text); }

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
    const QByteArray tenths = QByteArray::number(value, 'f', 1);
    if (tenths.toDouble() == value)
        return tenths;
    // Fixed notation of a double needs at most about 330 characters (1e308, 5e-324).
    std::array<char, 400> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc())
        return QByteArray::number(value, 'f', 17);
    return QByteArray(buffer.data(), qsizetype(end - buffer.data()));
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
    if (text.size() != 14 || !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const auto part = [&text](qsizetype from, qsizetype length) { return text.mid(from, length).toInt(); };
    const TimeParts t{part(0, 4), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2)};
    if (t.year < minYear || !QDate::isValid(t.year, t.month, t.day) || t.hour > 23 || t.minute > 59 || t.second > 59)
        return std::nullopt;
    return t;
}

} // namespace tarnwick::spreadsheet::detail
