#pragma once

#include <cstdint>

#include <QString>

namespace tarnwick::central {

enum class ServerState {
    Off, // no server configured
    Unusable, // the setting cannot be used (see reason)
    Connecting,
    Sending,
    UpToDate,
    Unreachable, // no connection; retried by itself
    Refused, // the server refused a batch; retried by itself
    Outage, // the server answers but cannot take rows for now (no database, no table, read-only, disk full)
};

// What the server's state is, one entry of the status line's table of
// phrases; a finer cut than ServerState.
enum class ServerCondition {
    Off,
    Unusable,
    Connecting,
    Sending,
    CommitWaiting,
    UpToDate,
    Unconfirmed,
    Unreachable,
    LoginRefused,
    TlsFailed,
    NoFreeConnection,
    RowsRefused,
    // A month's partition to make waits for the table's readers.
    MonthWaiting,
    ReadOnly,
    NoDatabase,
    NoTable,
    DiskFull,
    OldPrimary,
    // station_logins does not give this login the station: its rows wait.
    StationNotAllowed,
    Outage,
};

// What the status line shows of the server.
struct CentralStatus {
    ServerState state = ServerState::Off;
    QString reason; // why unreachable, refused, out of service or unusable
    // The cause, where the forwarder knows it (an outage's SQLSTATE, an old
    // primary); Off where only libpq's words tell.
    ServerCondition cause = ServerCondition::Off;
    std::int64_t waiting = -1; // rows in the outbox; -1 unknown
    std::uint64_t forwarded = 0; // rows the server committed in this session
    std::uint64_t emptied = 0; // values sent as NULL because their column cannot take them
    int commitWaiting = 0; // seconds the server's commit of the batch has been waiting, from the first
    // Rows the server committed while its wait for a synchronous standby was
    // cancelled: on it, not confirmed on the standby; sent again on the next session.
    std::int64_t unconfirmed = 0;
    // Rows the server acknowledged once and no longer holds (a restore, a
    // failover to a standby that lagged), still to be sent again; and of
    // those, the ones deleted here since, which cannot be.
    std::int64_t lost = 0;
    std::int64_t lostDeleted = 0;
    // Rows the server had lost that have been sent again since the start: a
    // resend may begin and end between two looks of the window.
    std::int64_t resent = 0;
    // The station's name on the server, for the words that name it.
    QString station;
    // Rows met on the server under this station's numbers with other
    // content, since the start: this station's went under a new identity
    // from the first of them. Only grows; the station tells the operator
    // of those not yet acknowledged.
    std::uint64_t heldOther = 0;
    bool operator==(const CentralStatus&) const = default;
};

ServerCondition serverCondition(const CentralStatus& status);

// Everything about the server in the program's language, libpq's words
// included (the status line's tooltip); empty when no server is configured.
QString centralStatusText(const CentralStatus& status);
// The same in a short phrase of the program's own, with the rows waiting: what
// the status line shows of the server.
QString centralStatusPhrase(const CentralStatus& status);
// Rows the server lost: a notice of its own, in red, while it lasts; empty otherwise.
QString centralStatusNotice(const CentralStatus& status);
// Whether the server's state is an alarm (shown in red): rows the server lost.
bool centralStatusIsAlarm(const CentralStatus& status);

} // namespace tarnwick::central
