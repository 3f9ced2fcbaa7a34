/*
 * Turns stored record fields into display text. shownField picks the conversion by field position:
 * the time goes through shownReceptionTime, reading 1 through shownTenths and on to tenthsText. A
 * value that does not fit its conversion falls back to its stored form instead of raising an
 * error.
 */
#include "record/record_text.h"

#include <array>
#include <charconv>
#include <cmath>

#include "record/record_layout.h"
#include "record/record_time.h"

namespace tarnwick {

QByteArray tenthsText(double value)
{
    if (!std::isfinite(value))
        return QByteArray::number(value);
    // Fixed notation of a double needs at most about 330 characters (1e308, 5e-324).
    std::array<char, 400> buffer {};
    char* const first = buffer.data();
    char* const last = first + buffer.size();
    // One decimal says it all when the value is the double nearest to some
    // k/10; from 2^53 on every double is a whole number.
    const bool tenths = std::abs(value) >= 0x1p53 || std::round(value * 10) / 10 == value;
    // 3.25 gives round(32.5) / 10 = 3.3, which differs, so it takes the call without a precision:
    // the shortest digits that read back as the same double. 12.3 takes the one-decimal call.
    std::to_chars_result written = tenths ? std::to_chars(first, last, value, std::chars_format::fixed, 1)
                                          : std::to_chars(first, last, value, std::chars_format::fixed);
    if (written.ec != std::errc())
        return QByteArray::number(value, 'f', 17);
    // to_chars writes no terminating null, so the length comes from where it stopped.
    return QByteArray(first, qsizetype(written.ptr - first));
}

QString shownReceptionTime(const QVariant& field)
{
    const std::optional<ReceptionTime> t = storedReceptionTime(field);
    if (!t)
        return field.toString();
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(t->year, 4, 10, QLatin1Char('0'))
        .arg(t->month, 2, 10, QLatin1Char('0'))
        .arg(t->day, 2, 10, QLatin1Char('0'))
        .arg(t->hour, 2, 10, QLatin1Char('0'))
        .arg(t->minute, 2, 10, QLatin1Char('0'))
        .arg(t->second, 2, 10, QLatin1Char('0'));
}

QString shownTenths(const QVariant& field)
{
    // Decided by stored type: the integer 12 becomes 12.0, while the text "12" stays as it is.
    const int type = field.typeId();
    if (type == QMetaType::Double || type == QMetaType::LongLong || type == QMetaType::Int)
        return QString::fromLatin1(tenthsText(field.toDouble()));
    return field.toString();
}

QVariant shownField(int field, const QVariant& value)
{
    if (field == record::FieldTime)
        return shownReceptionTime(value);
    if (field == record::FieldReading1)
        return shownTenths(value);
    return value;
}

} // namespace tarnwick
