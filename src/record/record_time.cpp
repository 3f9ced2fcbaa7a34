#include "record/record_time.h"

#include <QByteArray>
#include <QDate>
#include <QTime>

namespace tarnwick {

namespace {

// Read in place: a range export asks this of every row of the table.
template <typename Char> std::optional<ReceptionTime> readDigits(const Char* c, qsizetype size)
{
    if (size != 14)
        return std::nullopt;
    for (qsizetype i = 0; i < 14; ++i) {
        if (c[i] < Char('0') || c[i] > Char('9'))
            return std::nullopt;
    }
    const auto number = [c](int from, int length) {
        int value = 0;
        for (int i = from; i < from + length; ++i)
            value = value * 10 + int(c[i] - Char('0'));
        return value;
    };
    const ReceptionTime t {number(0, 4), number(4, 2), number(6, 2), number(8, 2), number(10, 2), number(12, 2)};
    // Digits that name a real date and time are that time written back;
    // anything out of range would have to be moved to become one.
    if (t.year < 1 || !QDate::isValid(t.year, t.month, t.day) || !QTime::isValid(t.hour, t.minute, t.second))
        return std::nullopt;
    return t;
}

} // namespace

QString receptionTimeText(const QDateTime& localTime) { return localTime.toString(QStringLiteral("yyyyMMddHHmmss")); }

std::optional<ReceptionTime> readReceptionTime(QStringView text) { return readDigits(text.utf16(), text.size()); }

std::optional<ReceptionTime> readReceptionTime(QByteArrayView text) { return readDigits(text.data(), text.size()); }

std::optional<ReceptionTime> storedReceptionTime(const QVariant& field)
{
    switch (field.typeId()) {
    case QMetaType::QString:
        return readReceptionTime(QStringView(field.toString()));
    case QMetaType::QByteArray:
        return readReceptionTime(QByteArrayView(field.toByteArray()));
    case QMetaType::LongLong:
    case QMetaType::Int:
        return readReceptionTime(QByteArrayView(QByteArray::number(field.toLongLong())));
    default:
        return std::nullopt;
    }
}

} // namespace tarnwick
