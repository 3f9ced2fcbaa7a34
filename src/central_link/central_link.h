#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <QObject>
#include <QString>

#include "central_link/central_config.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"

namespace tarnwick {
namespace sqlite {
class Db;
}

namespace central {

struct ForwarderOptions {
    int batchRows = 5000;
    // A batch the server refused is tried again after this long.
    std::chrono::milliseconds refusedRetry {30000};
    // ... but only after this long while the rows' table changed lately (a
    // restore under way gives its grants back last), or once the server
    // cancelled the statement for its time (a restore holding the table's
    // lock): a refusal then ends by itself.
    std::chrono::milliseconds refusedRetrySoon {2000};
    // How long "lately" is.
    std::chrono::milliseconds tableChangeWindow {60000};
    // After a failed or lost connection.
    std::chrono::milliseconds reconnectDelay {2000};
    // The longest the forwarder waits for any answer of the server; past it
    // the connection is given up, whatever the socket says.
    std::chrono::milliseconds replyTimeout {20000};
    // How long a statement may run on the server.
    std::chrono::milliseconds statementTimeout {15000};
    // Pause between batches that were not full, so a busy station sends a
    // few larger batches a second rather than one per commit.
    std::chrono::milliseconds batchGap {100};
    // Looks at the outbox this often even when not woken.
    std::chrono::milliseconds idlePoll {1000};
    // On a quiet line, checks this often that the server still holds the
    // rows it has acknowledged (besides at every new session).
    std::chrono::milliseconds lostCheck {std::chrono::minutes(5)};
    // Writes the station's row of station_status this often while a session
    // is open, whether rows go or not (well within the 10 s an engineer may
    // count on).
    std::chrono::milliseconds healthInterval {5000};
};

// Forwards every row of the store's outbox to the server, oldest first, on a
// thread of its own with its own SQLite and libpq connections: the window's
// thread never waits on the network. A row leaves the outbox only after the
// server has committed it; a batch sent again after a crash or a lost reply
// stores nothing twice (ON CONFLICT DO NOTHING on station, store, seq).
class CentralLink : public QObject {
    Q_OBJECT
public:
    // db: the window's connection to record.db, whose commits put rows in the
    // outbox from now on; storePath: the same file, for the thread's own
    // connection. With a configuration that cannot be used (or none) nothing
    // starts and the status says why; the rows of a store that has been
    // forwarded still enter its outbox. With none, a store never forwarded
    // is not touched.
    CentralLink(const CentralConfig& config, sqlite::Db& db, const QString& storePath, ForwarderOptions options = {},
                QObject* parent = nullptr);
    // Stops the thread without waiting on the network; rows not yet
    // forwarded stay in the outbox for the next start.
    ~CentralLink() override;

    CentralStatus status() const { return status_; }

    // The station stops cleanly: its row of station_status is marked
    // stopped, if a session is open and takes it within a second or so, and
    // nothing more goes; finished() tells when. Rows not yet forwarded stay
    // in the outbox for the next start.
    void finish();

public slots:
    // New rows are in the outbox: look now rather than at the next poll.
    void wake();

signals:
    void statusChanged();
    void finished();

private:
    class Worker;
    // looked: the wakes the forwarder had seen when it last looked at the
    // outbox, for news from it; by default the news is of now.
    void publish(const CentralStatus& status, std::uint64_t looked = UINT64_MAX);

    sqlite::Db& db_;
    CentralStatus status_;
    SiblingWrites writes_;
    // Rows go into the outbox with no forwarder to send them (the setting
    // cannot be used); only counted.
    bool holding_ = false;
    // Every wake (rows committed) counted, so that news of an empty outbox
    // is told from news older than the newest rows.
    std::atomic<std::uint64_t> wakes_ {0};
    std::unique_ptr<Worker> worker_;
};

} // namespace central
} // namespace tarnwick
