#pragma once

#include <optional>

#include <QString>

namespace tarnwick::spreadsheet {

// The rows to export, chosen by their time of reception ("yyyyMMddhhmmss"):
// both ends inclusive, an empty end is open. A row is in a range when its
// time field holds a valid time (storedReceptionTime) within it, compared as
// the grid shows it, in the zone it was received in; a row whose field holds
// no valid time is in no range, only in an export of all records.
struct TimeRange {
    QString from;
    QString to;

    bool isAll() const { return from.isEmpty() && to.isEmpty(); }
    friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

enum class RangeEnd {
    From,
    To
};

// Reads one end of a range as given on the command line: "yyyy-mm-dd",
// "yyyy-mm-ddThh:mm" or "yyyy-mm-ddThh:mm:ss". What is left out is the start
// of the day or minute for From and its end for To, so "--to 2026-12-22"
// takes in 23:59:59. Nothing for any other text or an impossible date or time.
std::optional<QString> parseRangeEnd(const QString& text, RangeEnd end);

struct ParsedRange {
    TimeRange range;
    QString error; // empty when both ends were read
};

// Both ends, either of which may be empty (open); an error names the bad
// argument, or says that the range is empty because from lies after to.
ParsedRange parseTimeRange(const QString& from, const QString& to);

} // namespace tarnwick::spreadsheet
