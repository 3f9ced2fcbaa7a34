/*
 * Builds the values of one stored row from a frame's five readings and a time text, and recognises
 * the fail text when a verdict is read back. The time text is cached between calls, so consecutive
 * calls within one second share a string.
 */
#include "record/test_record.h"

#include <limits>

#include "record/record_layout.h"

namespace tarnwick {

QString verdictText(std::int32_t reading3)
{
    // Made once and shared: the text is built for every frame.
    static const QString pass = QString::fromLatin1(record::kPass);
    static const QString fail = QString::fromLatin1(record::kFail);
    return reading3 == 0 ? pass : fail;
}

// NULL or a number is refused by its type, before any conversion to text.
bool isFailVerdict(const QVariant& value)
{
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String(record::kFail);
}

QString currentReceptionTimeText()
{
    static qint64 cachedSecond = std::numeric_limits<qint64>::min();
    static QString cachedText;
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    // Integer division truncates towards zero, so times before 1970 are shifted to round down: -1
    // ms gives -1000 / 1000 = -1, not 0.
    const qint64 second = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    if (second != cachedSecond) {
        cachedText = receptionTimeText(QDateTime::fromSecsSinceEpoch(second));
        cachedSecond = second;
    }
    return cachedText;
}

TestRecordFields testRecordFields(const Readings& readings, const QString& timeText)
{
    return {
        timeText,
        QVariant(readings[0]),
        QVariant(double(readings[1]) / 10.0),
        QVariant(readings[2]),
        verdictText(readings[3]),
        QVariant(readings[4]),
    };
}

} // namespace tarnwick
