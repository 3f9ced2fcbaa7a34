#pragma once

#include <cstdint>

#include <QList>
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

// What a notice tells of, most severe first: the line shows the most severe
// one, and of those the oldest.
enum class NoticeLevel {
    RowsAtRisk, // rows not stored yet: waiting on the store, or being saved at exit
    Fault, // what went wrong with the store or the server and was dealt with
    Warning, // the ports and tarnwick.ini
    Information, // what the store did by itself that the operator should know
};

// One notice, told until the operator acknowledges it, or, for what is
// still true, until that ends.
struct Notice {
    std::uint64_t id = 0; // its own: acknowledging one dismisses only it
    NoticeLevel level = NoticeLevel::Information;
    QString text; // a few words, for the line
    QString details; // whole, with paths and the system's words, for the tooltip
    // Tells of something still true (rows waiting, rows the server lost):
    // acknowledged, it only steps aside for the next one.
    bool lasting = false;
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
    // Every notice that waits, in the order the line tells them: the most
    // severe first, then the oldest (Station::acknowledgeNotice).
    QList<Notice> notices;
    int shownNotice = -1; // the one the line shows; -1 with none
    QString central; // the server's state in a short phrase, and rows waiting for it; empty with no server
    QString centralDetails; // the same with the server's and libpq's own words
};

// The notices' texts as the line words them, in their order.
inline QStringList noticeTexts(const StationStatus& status)
{
    QStringList texts;
    for (const Notice& notice : status.notices)
        texts << notice.text;
    return texts;
}

} // namespace tarnwick
