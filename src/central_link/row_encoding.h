#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "central_link/outbox.h"
#include "record/record_layout.h"

namespace tarnwick::central {

// The columns of the server's table station_records, in the order one line
// of COPY carries them, after which come the moment of the local commit
// (record::kRecordedAtColumn) and the month, each sent on where the
// server's table has it.
inline constexpr const char* kIncomingColumns = record::kForwardedColumns;

// The month a record's partition holds: the first day of its time's month,
// from the stored text alone (no time zone), so a record has the same month
// on every send. A record without a valid time has kBadTimeMonth, the month
// of the default partition (a valid time in January of the year 1 lands
// there too, which no line meets).
inline constexpr char kMonthColumn[] = "month";
inline constexpr char kBadTimeMonth[] = "0001-01-01";

// Every column a line of COPY carries, in its order: kIncomingColumns,
// record::kRecordedAtColumn, kMonthColumn.
QList<QByteArray> forwardedColumns();

// Appends one outbox row to a COPY text-format body: station, store and seq,
// then each value as its server column takes it. A value the column cannot
// take (text in an integer column, a number out of its range, bytes that are
// no text) goes as NULL and adds one to emptied, so one odd row never holds
// back the rows behind it. time is the stored text read as local time
// yyyymmddhhmmss, NULL (and counted) when it is not one; the moment of the
// local commit goes as the outbox took it, NULL when it has none; last the
// month, "yyyy-mm-01" (kBadTimeMonth for a row without a time), which it
// returns.
QByteArray appendCopyLine(QByteArray& body, const QByteArray& station, const QByteArray& store, const OutboxRow& row,
                          std::uint64_t& emptied);

} // namespace tarnwick::central
