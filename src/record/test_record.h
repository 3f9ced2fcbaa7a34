#pragma once

#include <array>

#include <QDateTime>
#include <QString>
#include <QVariant>

#include "record/readings.h"
#include "record/record_layout.h"
#include "record/record_time.h"

namespace tarnwick {

// Fields 1 to 6 of a row of "data", from the reading slots and the time of
// reception; field 0 is the database's own.
using TestRecordFields = std::array<QVariant, record::kRecordFieldCount>;

QString verdictText(std::int32_t reading3);
// Whether a stored verdict field says FAIL.
bool isFailVerdict(const QVariant& value);
// The time text for now. Frames arrive by the hundred a second and the text
// changes once a second, so the clock's time zone is consulted once a second.
QString currentReceptionTimeText();
TestRecordFields testRecordFields(const Readings& readings, const QString& timeText);

} // namespace tarnwick
