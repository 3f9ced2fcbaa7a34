#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

typedef struct pg_conn PGconn;

namespace tarnwick::central {

// One libpq connection driven without blocking: every wait is a poll on the
// server's socket and on a wake-up descriptor, under a deadline, so a dead or
// silent server (no reset, a stopped process) ends the wait instead of
// holding the thread, and stopping the program never waits on the network.
class PgLink {
public:
    using Clock = std::chrono::steady_clock;

    // stopFd: readable once the owner wants the thread back.
    explicit PgLink(int stopFd);
    ~PgLink();
    PgLink(const PgLink&) = delete;
    PgLink& operator=(const PgLink&) = delete;

    struct Outcome {
        bool ok = false;
        // The connection is gone (or stopped): connect again. Otherwise the
        // server answered and refused.
        bool lost = false;
        bool stopped = false;
        QString error;
        // The server's code for the error (SQLSTATE), when it gave one.
        QByteArray sqlstate;
        QByteArray commandStatus; // of the last statement, "INSERT 0 12"
        std::vector<std::vector<QByteArray>> rows; // of the last result with rows; null fields empty
    };

    // params: keyword/value pairs as PQconnectStartParams takes them.
    Outcome connect(const std::vector<std::pair<QByteArray, QByteArray>>& params, std::chrono::milliseconds timeout);
    bool isConnected() const;
    void close();

    // Runs one simple query (it may hold several statements; values, if any,
    // bound: then one statement only).
    Outcome exec(const QByteArray& sql, std::chrono::milliseconds timeout, const std::vector<QByteArray>& values = {});
    // Runs sql, which must end in COPY ... FROM STDIN, sends data in COPY's
    // text format and collects the result.
    Outcome copyIn(const QByteArray& sql, const QByteArray& data, std::chrono::milliseconds timeout);

private:
    enum class Wait { Ready, Stopped, TimedOut };
    Wait waitSocket(bool forWrite, Clock::time_point deadline);
    // Waits for the socket, then takes in whatever the server has sent.
    bool awaitServer(bool forWrite, Clock::time_point deadline, Outcome& out);
    Outcome fail(const QString& why, bool stopped = false);
    bool flush(Clock::time_point deadline, Outcome& out);
    // Collects results until the query is done, or until COPY IN starts.
    bool collect(Clock::time_point deadline, Outcome& out, bool untilCopy);

    int stopFd_;
    PGconn* conn_ = nullptr;
};

} // namespace tarnwick::central
