#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

#include "serial/serial_line.h"

namespace tarnwick {

// Awaiting: the chosen device was not there when it was opened; the line
// opens it as soon as it appears.
enum class PortState {
    Closed,
    Open,
    Lost,
    Awaiting
};

// The station's state as the status line shows it, gathered in one value.
struct StationStatus {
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

} // namespace tarnwick
