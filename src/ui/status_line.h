#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include "serial/serial_line.h"

namespace tarnwick {

// Awaiting: the chosen device was not there when it was opened; the control
// opens it as soon as it appears.
enum class PortState {
    Closed,
    Open,
    Lost,
    Awaiting
};

// What the operator needs to see to trust that data flows.
struct StatusInfo {
    QString portName; // "Com 1"
    QString device; // "/dev/ttyS0"
    QString portDescription; // "USB-Serial Controller"; empty when unknown
    OpenFailure failure = OpenFailure::None; // why the port is not open
    QString failureReason; // the system's words, shown for a failure without a remedy of its own
    PortState port = PortState::Closed;
    std::int64_t rows = -1; // rows in the table; -1 when the store is not open
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::int64_t waiting = 0; // rows kept (in memory or a rescue store) until the store takes writes
    std::int64_t saving = -1; // at exit: the rows still being saved; -1 while the program runs
    QString writeError; // SQLite's own words
    QString writeSummary; // the same in a few words of the program's language
    // The table's verdicts; -1 while they are being counted.
    std::int64_t passed = -1;
    std::int64_t failed = -1;
    QStringList notices; // said once, until the next pick
    QStringList storeNotices; // what went wrong with the store and was dealt with; shown in red
    QStringList infoNotices; // what the store did by itself that the operator should know
    QString central; // the server's state and rows waiting for it; empty with no server
    bool centralAlarm = false; // the server lost rows it had acknowledged
};

// The line as shown: short enough to read at a glance.
QString statusText(const StatusInfo& info);
// Everything, SQLite's reason included, for the line's tooltip.
QString statusDetails(const StatusInfo& info);
// "PASS 12  FAIL 3  yield 80.0 %"; empty while not counted.
QString yieldText(std::int64_t passed, std::int64_t failed);
// Whether the line is shown in red.
bool statusIsAlarm(const StatusInfo& info);

// tr() picks a plural form by an int; counts beyond it read as its largest.
int pluralCount(std::int64_t n);

QString storeReplacedNotice();
QString rescuedAtStartNotice(std::int64_t rows);
QString rescueRefusedNotice(const QString& path, const QString& reason);
QString rescueFailedNotice(const QString& reason);
QString fieldRefusedNotice(const QString& field, const QString& reason);
// Rows the table refused whole since the start, with its latest reason.
QString rowsRefusedNotice(std::int64_t rows, const QString& reason);

} // namespace tarnwick
