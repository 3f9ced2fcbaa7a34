#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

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
        // No answer within the limit (the connection is then closed).
        bool timedOut = false;
        // The statement outlived the limit and was cancelled; with ok, it
        // ended well all the same (a commit that was waiting for a
        // synchronous standby: done on this server, not confirmed by the standby).
        bool cancelled = false;
        // The server warned while running it (a commit whose wait for the
        // synchronous standby someone cancelled says so in a warning only).
        bool warned = false;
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

    // Called about once a second while an answer is awaited, with how long
    // it has been awaited; on the calling thread.
    std::function<void(Clock::duration)> onWaiting;

private:
    enum class Wait {
        Ready,
        Stopped,
        TimedOut
    };
    Wait waitSocket(bool forWrite, Clock::time_point deadline);
    // Waits for the socket, then takes in whatever the server has sent.
    bool awaitServer(bool forWrite, Clock::time_point deadline, Outcome& out);
    Outcome fail(const QString& why, bool stopped = false);
    bool flush(Clock::time_point deadline, Outcome& out);
    // Collects results until the query is done, or until COPY IN starts.
    bool collect(Clock::time_point deadline, Outcome& out, bool untilCopy);
    // A statement past the limit: cancelled from another thread (PQcancel
    // has no timeout of its own), its answer awaited as long again, then
    // the connection closed, so the server holds no session of ours that
    // still waits when the next one opens.
    Outcome cancelAndClose(std::chrono::milliseconds timeout);
    // Sends what is still queued and takes in the server's answers until it
    // has given them all, for at most the limit: what a connection owes the
    // server before it may be closed without noise in the server's log.
    // throughStop: the owner's stop does not cut it short.
    bool settle(Clock::time_point deadline, Outcome& out, bool throughStop);
    // Leaves a COPY asked for or under way with an error the server
    // understands, rather than a connection cut mid-COPY (which the server
    // logs as a protocol error), even when stopping; bounded by the limit.
    void endCopy();
    static void receiveNotice(void* self, const PGresult* notice);

    int stopFd_;
    PGconn* conn_ = nullptr;
    // A COPY asked for (the server may not have begun it yet), begun, or
    // with its end queued but not all sent: what the server still waits for.
    enum class Copy {
        None,
        Asked,
        Sending,
        Ending
    };
    Copy copy_ = Copy::None;
    // Waits ignore the owner's stop.
    bool settling_ = false;
    bool warned_ = false;
    std::chrono::milliseconds timeout_ {20000};
    Clock::time_point waitStart_;
};

} // namespace tarnwick::central
