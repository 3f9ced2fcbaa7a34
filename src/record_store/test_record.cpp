/*
 * Turns a frame's five readings and its local time into the field values of one row, formatting
 * the time itself.
 */
#include "test_record.h"

namespace tarnwick {

QString receptionTimeText(const QDateTime& localTime)
{
    return localTime.toString(QStringLiteral("yyyyMMddHHmmss"));
}

QString verdictText(std::int32_t reading3)
{
    return reading3 == 0 ? QStringLiteral("PASS") : QStringLiteral("FAIL");
}

TestRecordFields testRecordFields(const Readings& readings, const QDateTime& localTime)
{
    // The second reading counts tenths, so 253 is stored as 25.3; the others keep their scale.
    return {
        receptionTimeText(localTime),
        QVariant(readings[0]),
        QVariant(double(readings[1]) / 10.0),
        QVariant(readings[2]),
        verdictText(readings[3]),
        QVariant(readings[4]),
    };
}

} // namespace tarnwick
