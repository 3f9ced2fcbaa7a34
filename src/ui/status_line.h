#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include "station/station_notices.h"
#include "station/station_status.h"

namespace tarnwick {

// What the operator needs to see to trust that data flows: the station's
// state and the port as the list names it.
struct StatusInfo : StationStatus {
    QString portName; // "Com 1"
    QString device; // "/dev/ttyS0"
    QString portDescription; // "USB-Serial Controller"; empty when unknown
};

// The line as shown: short enough to read at a glance.
QString statusText(const StatusInfo& info);
// Everything, SQLite's reason included, for the line's tooltip.
QString statusDetails(const StatusInfo& info);
// "PASS 12  FAIL 3  yield 80.0 %"; empty while not counted.
QString yieldText(std::int64_t passed, std::int64_t failed);
// Whether the line is shown in red.
bool statusIsAlarm(const StatusInfo& info);

} // namespace tarnwick
