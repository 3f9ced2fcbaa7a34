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

// The status line in the sections it is shown in, most needed first; each
// empty when it has nothing to say. When the line is narrow the last ones
// give way first, save the notice, which goes first and is shown in red.
struct StatusSections {
    QString notice; // what the operator must act on or should know
    bool noticeIsAlarm = false; // shown in red (a notice of what the store did by itself is not)
    // Whether the operator can acknowledge what the notice says: only what
    // happened and is over; rows still waiting or the server still missing
    // rows are told for as long as they last.
    bool noticeAcknowledgeable = false;
    QString port;
    QString records;
    QString yield;
    QString frames;
    QString discarded;
    QString server;
    // Everything, SQLite's and libpq's own words included, one section a
    // line: the tooltip and the text a keyboard user reads.
    QString details;
};

StatusSections statusSections(const StatusInfo& info);
// The sections' texts, whole, joined in the order shown.
QString statusText(const StatusInfo& info);
// StatusSections::details.
QString statusDetails(const StatusInfo& info);
// "PASS 12  FAIL 3  yield 80.0 %"; empty while not counted.
QString yieldText(std::int64_t passed, std::int64_t failed);
// Whether the notice is shown in red.
bool statusIsAlarm(const StatusInfo& info);
// Between two sections of the line as text.
inline const QString kStatusSeparator = QStringLiteral("  |  ");

} // namespace tarnwick
