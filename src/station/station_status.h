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
    std::uint64_t rejected = 0; // unbroken runs of discarded bytes
    std::uint64_t discardedBytes = 0; // bytes of broken frames, and noise, discarded
    // Rows kept (in memory or a rescue store) until the store takes writes:
    // all of them while it refuses writes, otherwise only once some have
    // waited longer than a commit takes.
    std::int64_t waiting = 0;
    std::int64_t saving = -1; // at exit: the rows still being saved; -1 while the program runs
    QString writeError; // SQLite's own words
    QString writeSummary; // the same in a few words of the program's language
    // The table's verdicts; -1 while they are being counted.
    std::int64_t passed = -1;
    std::int64_t failed = -1;
    // The notices below stay until the operator acknowledges them
    // (Station::acknowledgeNotices); those about the port end with the next pick too.
    QStringList notices; // about the ports and tarnwick.ini
    QStringList storeNotices; // what went wrong with the store and was dealt with; shown in red
    QStringList infoNotices; // what the store did by itself that the operator should know
    QString central; // the server's state in a short phrase, and rows waiting for it; empty with no server
    QString centralDetails; // the same with the server's and libpq's own words
    QString centralNotice; // rows the server lost, while they are sent again; shown in red
    bool centralAlarm = false; // the server lost rows it had acknowledged
};

} // namespace tarnwick
