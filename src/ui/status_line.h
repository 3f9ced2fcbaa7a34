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
// give way first, save the notice, which goes first and is shown in red,
// and the server's phrase, which keeps a place of its own beside it.
struct StatusSections {
    // The notice shown: what the operator must act on or should know, and
    // how many wait with it.
    QString notice;
    std::uint64_t noticeId = 0; // the one an acknowledgement dismisses
    bool noticeIsAlarm = false; // shown in red (a notice of what the store did by itself is not)
    // Whether acknowledging changes what the line shows: a notice of what
    // happened goes; one of something still true (rows waiting, rows the
    // server lost) steps aside only for another.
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
// Whether a notice waits that is shown in red.
bool statusIsAlarm(const StatusInfo& info);
// Between two sections of the line as text.
inline const QString kStatusSeparator = QStringLiteral("  |  ");

} // namespace tarnwick
