#pragma once

#include <QByteArray>
#include <QString>

#include "central_link/outbox.h"
#include "record/record_layout.h"

namespace tarnwick::central {

// The columns of the server's table station_records, in the order one line
// of COPY carries them, after which comes the moment of the local commit
// (record::kRecordedAtColumn), sent on where the server's table has it.
inline constexpr const char* kIncomingColumns = record::kForwardedColumns;

// Appends one outbox row to a COPY text-format body: station, store and seq,
// then each value as its server column takes it. A value the column cannot
// take (text in an integer column, a number out of its range, bytes that are
// no text) goes as NULL and adds one to emptied, so one odd row never holds
// back the rows behind it. time is the stored text read as local time
// yyyymmddhhmmss, NULL (and counted) when it is not one; the moment of the
// local commit goes as the outbox took it, NULL when it has none.
void appendCopyLine(QByteArray& body, const QByteArray& station, const QByteArray& store, const OutboxRow& row,
                    std::uint64_t& emptied);

} // namespace tarnwick::central
