/*
 * Drives one libpq connection in non-blocking mode, so that a wait for the server ends at a
 * deadline or when the stop descriptor has something to report. exec and copyIn queue a request,
 * flush pushes it out and collect reads results until libpq has no more; both wait through
 * awaitServer and waitSocket. The answer travels in an Outcome: a statement refused in time leaves
 * the connection usable, while lost means it is closed once the caller sees it. copy_ records how
 * far a COPY has come, so that close can end it in order.
 */
#include "central_link/pg_link.h"

#include <poll.h>

#include <thread>

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QRegularExpression>

namespace tarnwick::central {

namespace {

// The text belongs to the connection, so it has to be taken before PQfinish; callers pass it as an
// argument to fail, which closes only afterwards. Null gives the general phrase.
QString connectionMessage(PGconn* conn)
{
    QString text = conn ? QString::fromUtf8(PQerrorMessage(conn)).simplified() : QString();
    return text.isEmpty() ? QCoreApplication::translate("CentralLink", "the connection to the server was lost") : text;
}

// A refused connection has no result to ask for its SQLSTATE: the code comes
// in the message, written verbosely while connecting ("FATAL:  3D000: ...",
// then a LOCATION line), and is taken out again for the status line. A code
// has a digit, which tells it from the severity before it.
QString takeSqlstate(const QString& verbose, QByteArray& sqlstate)
{
    static const QRegularExpression code(QStringLiteral(":\\s+((?=[A-Z]*[0-9])[0-9A-Z]{5}):\\s"));
    static const QRegularExpression location(QStringLiteral("\\n?LOCATION:[^\\n]*"));
    QString text = verbose;
    text.remove(location);
    // For "FATAL:  3D000: database ..." this captures 3D000; removing those five characters and
    // the colon leaves "FATAL: database ..." once simplified. Without a match sqlstate keeps what
    // the caller had in it.
    const QRegularExpressionMatch m = code.match(text);
    if (m.hasMatch()) {
        sqlstate = m.captured(1).toLatin1();
        text.remove(m.capturedStart(1), m.capturedLength(1) + 1);
    }
    return text.simplified();
}

} // namespace

PgLink::PgLink(int stopFd) : stopFd_(stopFd) { }

PgLink::~PgLink() { close(); }

// Tells what libpq last noticed and asks the server nothing: a peer that fell silent still counts
// as connected until a read or write fails.
bool PgLink::isConnected() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

// With a COPY under way this can block for up to timeout_, the limit of the last request, and so
// can the destructor. conn_ is looked at again after endCopy, since a failure in there closes the
// connection itself.
void PgLink::close()
{
    if (conn_ && copy_ != Copy::None)
        endCopy();
    copy_ = Copy::None;
    if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
}

void PgLink::endCopy()
{
    const Copy copy = copy_;
    // Cleared before anything can fail: fail calls close, which would otherwise come back into
    // endCopy.
    copy_ = Copy::None;
    if (PQstatus(conn_) != CONNECTION_OK)
        return;
    const bool settling = settling_;
    settling_ = true;
    const auto deadline = Clock::now() + timeout_;
    Outcome out;
    // Asked for only: the server's word that it has begun comes first (or
    // its refusal, after which nothing is owed).
    if (copy == Copy::Ending) {
        settle(deadline, out, true);
    } else {
        // In Asked the server has to announce the COPY before it can be ended. The text given to
        // PQputCopyEnd makes the server fail the COPY, so the rows sent so far are discarded.
        const bool begun = copy == Copy::Sending || collect(deadline, out, true);
        if (begun && conn_ && PQputCopyEnd(conn_, "the station gave up this batch") == 1)
            settle(deadline, out, true);
    }
    settling_ = settling;
}

// Sends what is still queued and reads the results to their end. False covers a refusal by the
// server as well as a lost link; out.lost tells them apart.
bool PgLink::settle(Clock::time_point deadline, Outcome& out, bool throughStop)
{
    const bool settling = settling_;
    settling_ = throughStop;
    const bool done = flush(deadline, out) && collect(deadline, out, false);
    settling_ = settling;
    return done;
}

void PgLink::receiveNotice(void* self, const PGresult* notice)
{
    // The non-localized field is compared because the ordinary severity is translated with the
    // server's language. The notice stays libpq's and is not cleared here.
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && qstrcmp(severity, "WARNING") == 0)
        static_cast<PgLink*>(self)->warned_ = true;
}

PgLink::Wait PgLink::waitSocket(bool forWrite, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd fds[2] = {{PQsocket(conn_), short(forWrite ? POLLOUT : POLLIN), 0}, {stopFd_, POLLIN, 0}};
        // The wait is cut into steps of at most a second so that onWaiting hears of a silent
        // server: with 2500 ms left it is called after about 1, 2 and 2.5 s. While settling only
        // the first descriptor is polled, and the second's revents stays 0 from its
        // initialization.
        const int n = ::poll(fds, settling_ ? 1 : 2, int(std::min<long long>(left, 1000)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Wait::TimedOut;
        }
        if (n == 0 && onWaiting)
            onWaiting(Clock::now() - waitStart_);
        if (fds[1].revents)
            return Wait::Stopped;
        // An error or hang-up on the socket counts as ready too; the libpq call that follows finds
        // out what happened.
        if (fds[0].revents)
            return Wait::Ready;
    }
}

// Builds a fresh Outcome, so a caller that knows the SQLSTATE sets it on what is returned.
PgLink::Outcome PgLink::fail(const QString& why, bool stopped)
{
    Outcome out;
    out.lost = true;
    out.stopped = stopped;
    out.error = why;
    close();
    return out;
}

PgLink::Outcome PgLink::connect(const std::vector<std::pair<QByteArray, QByteArray>>& params,
                                std::chrono::milliseconds timeout)
{
    close();
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.constData());
        values.push_back(v.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!conn_)
        return fail(QCoreApplication::translate("CentralLink", "out of memory"));
    if (PQstatus(conn_) == CONNECTION_BAD)
        return fail(connectionMessage(conn_));
    // Verbose only during the login, because takeSqlstate needs the code in the message; set back
    // to the default once connected.
    PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
    const auto deadline = Clock::now() + timeout;
    // libpq wants the first wait to be for writing, as if PQconnectPoll had just asked for it. The
    // socket can change between polls, which is why waitSocket asks for it every time.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK)
            break;
        if (state == PGRES_POLLING_FAILED) {
            QByteArray sqlstate;
            const QString why = takeSqlstate(QString::fromUtf8(PQerrorMessage(conn_)), sqlstate);
            Outcome out = fail(why.isEmpty() ? connectionMessage(nullptr) : why);
            out.sqlstate = sqlstate;
            return out;
        }
        const Wait w = waitSocket(state == PGRES_POLLING_WRITING, deadline);
        if (w == Wait::Stopped)
            return fail(QString(), true);
        if (w == Wait::TimedOut)
            return fail(QCoreApplication::translate("CentralLink", "no answer from the server within %1 s")
                            .arg(timeout.count() / 1000.0));
        state = PQconnectPoll(conn_);
    }
    // The server's notices (a shutdown, a warning) reach the status line
    // through the results; they are not printed. A warning is noted: a
    // commit can end well and still only warn that it is not replicated.
    PQsetNoticeReceiver(conn_, &PgLink::receiveNotice, this);
    PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
    // Without this, sending a large batch could block inside libpq, beyond the reach of the
    // deadline and the stop descriptor.
    if (PQsetnonblocking(conn_, 1) != 0)
        return fail(connectionMessage(conn_));
    Outcome out;
    out.ok = true;
    return out;
}

// Waits once and takes in whatever has arrived, after a wait for writing too. On a stop or a
// broken link the connection is already closed when this returns false; on a timeout it is still
// open.
bool PgLink::awaitServer(bool forWrite, Clock::time_point deadline, Outcome& out)
{
    const Wait w = waitSocket(forWrite, deadline);
    if (w == Wait::TimedOut) {
        // Left open: the caller cancels what still runs, or closes.
        out = Outcome();
        out.lost = true;
        out.timedOut = true;
        out.error = QCoreApplication::translate("CentralLink", "the server stopped answering");
        return false;
    }
    if (w != Wait::Ready) {
        out = fail(QString(), true);
        return false;
    }
    if (PQconsumeInput(conn_) == 0) {
        out = fail(connectionMessage(conn_));
        return false;
    }
    return true;
}

bool PgLink::flush(Clock::time_point deadline, Outcome& out)
{
    for (;;) {
        const int f = PQflush(conn_);
        if (f == 0)
            return true;
        if (f < 0) {
            out = fail(connectionMessage(conn_));
            return false;
        }
        // The server may be talking back meanwhile (a notice, an early
        // error). One that takes nothing in for so long is judged dead, and
        // owed nothing more.
        if (!awaitServer(true, deadline, out)) {
            // With copy_ cleared, close does not wait a second timeout for a server that takes
            // nothing in.
            if (out.timedOut)
                copy_ = Copy::None;
            close();
            return false;
        }
    }
}

// The first error is kept and reading goes on to the end, since libpq accepts no new query before
// PQgetResult has returned null. With untilCopy it stops as soon as the server is ready for COPY
// data, leaving the later results for another call.
bool PgLink::collect(Clock::time_point deadline, Outcome& out, bool untilCopy)
{
    QString firstError;
    QByteArray firstSqlstate;
    for (;;) {
        while (PQisBusy(conn_)) {
            if (!awaitServer(false, deadline, out))
                return false;
        }
        PGresult* result = PQgetResult(conn_);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COPY_IN && untilCopy) {
            PQclear(result);
            out.ok = firstError.isEmpty();
            out.error = firstError;
            out.sqlstate = firstSqlstate;
            return firstError.isEmpty();
        }
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (firstError.isEmpty() && status != PGRES_NONFATAL_ERROR) {
                firstError = QString::fromUtf8(PQresultErrorMessage(result)).simplified();
                if (const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE))
                    firstSqlstate = code;
            }
        } else if (status == PGRES_TUPLES_OK) {
            // Of several results with rows, the last one's are kept. SQL NULL arrives as an empty
            // value, the same as an empty string.
            out.rows.clear();
            for (int r = 0; r < PQntuples(result); ++r) {
                std::vector<QByteArray> row;
                for (int c = 0; c < PQnfields(result); ++c)
                    row.emplace_back(PQgetvalue(result, r, c), PQgetlength(result, r, c));
                out.rows.push_back(std::move(row));
            }
        } else if (status == PGRES_COPY_IN) {
            // Not asked for: end it so the connection stays usable.
            PQputCopyEnd(conn_, "unexpected COPY");
        }
        out.commandStatus = PQcmdStatus(result);
        PQclear(result);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
        // The server's own last words, such as a shutdown, say more than libpq's remark that the
        // connection closed.
        out = fail(firstError.isEmpty() ? connectionMessage(conn_) : firstError);
        out.sqlstate = firstSqlstate;
        return false;
    }
    out.ok = firstError.isEmpty();
    out.error = firstError;
    out.sqlstate = firstSqlstate;
    return out.ok;
}

PgLink::Outcome PgLink::cancelAndClose(std::chrono::milliseconds timeout)
{
    if (PGcancel* cancel = PQgetCancel(conn_)) {
        // PQcancel opens a connection of its own and blocks, so it runs on a thread that owns and
        // frees the cancel object. That object does not depend on conn_, which may be closed
        // first.
        std::thread([cancel] {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
        }).detach();
    }
    Outcome out;
    // A refusal makes settle return false without lost, and still is an answer: normally the
    // cancelled statement's own error.
    const bool answered = settle(Clock::now() + timeout, out, false) || !out.lost;
    // Whatever was asked for has been answered, or the server is judged dead.
    copy_ = Copy::None;
    const bool stopped = out.stopped;
    // The statement may have finished in spite of the cancel: ok then stays true although the
    // connection is closed. A commit whose wait for a synchronous standby was cancelled ends this
    // way, with warned set.
    if (answered) {
        out.cancelled = true;
        out.warned = warned_;
        if (!out.ok) {
            out.lost = true;
            out.error = QCoreApplication::translate(
                            "CentralLink", "no answer from the server within %1 s; the statement was cancelled")
                            .arg(timeout.count() / 1000.0);
        }
    } else {
        out = Outcome();
        out.lost = true;
        out.timedOut = true;
        out.stopped = stopped;
        out.error = QCoreApplication::translate("CentralLink", "no answer from the server within %1 s")
                        .arg(timeout.count() / 1000.0);
    }
    close();
    return out;
}

PgLink::Outcome PgLink::exec(const QByteArray& sql, std::chrono::milliseconds timeout,
                             const std::vector<QByteArray>& values)
{
    if (!isConnected())
        return fail(QCoreApplication::translate("CentralLink", "not connected"));
    timeout_ = timeout;
    warned_ = false;
    waitStart_ = Clock::now();
    const auto deadline = waitStart_ + timeout;
    int sent = 0;
    if (values.empty()) {
        // This form may hold several statements separated by semicolons; the one with parameters
        // takes a single statement.
        sent = PQsendQuery(conn_, sql.constData());
    } else {
        std::vector<const char*> v;
        // A null QByteArray goes as SQL NULL, an empty one as an empty string. The pointers borrow
        // from values.
        for (const QByteArray& b : values)
            v.push_back(b.isNull() ? nullptr : b.constData());
        sent = PQsendQueryParams(conn_, sql.constData(), int(v.size()), nullptr, v.data(), nullptr, nullptr, 0);
    }
    if (!sent)
        return fail(connectionMessage(conn_));
    Outcome out;
    if (!flush(deadline, out))
        return out;
    // Only silence leads to a cancel; a refusal or a lost link is returned as it is.
    if (!collect(deadline, out, false) && out.timedOut)
        return cancelAndClose(timeout);
    out.warned = warned_;
    return out;
}

// Sends data as one COPY; sql has to be a COPY ... FROM STDIN. One deadline covers the whole
// exchange, and a cancel gets the same time again. Lost does not prove that the rows were not
// stored: the link can fail after the server took them.
PgLink::Outcome PgLink::copyIn(const QByteArray& sql, const QByteArray& data, std::chrono::milliseconds timeout)
{
    if (!isConnected())
        return fail(QCoreApplication::translate("CentralLink", "not connected"));
    timeout_ = timeout;
    warned_ = false;
    waitStart_ = Clock::now();
    const auto deadline = waitStart_ + timeout;
    if (!PQsendQuery(conn_, sql.constData()))
        return fail(connectionMessage(conn_));
    copy_ = Copy::Asked;
    Outcome out;
    if (!flush(deadline, out))
        return out;
    if (!collect(deadline, out, true)) {
        if (out.timedOut)
            return cancelAndClose(timeout);
        copy_ = Copy::None;
        if (!out.lost) {
            // Refused before the data: what is left of the query's results.
            Outcome rest;
            // Read into a separate Outcome so that the refusal in out survives, unless the
            // connection is lost meanwhile.
            if (!collect(deadline, rest, false) && rest.timedOut)
                return cancelAndClose(timeout);
            if (rest.lost)
                return rest;
        }
        return out;
    }
    // From here until the end is queued, giving up means telling the server to drop the rows.
    copy_ = Copy::Sending;
    if (PQputCopyData(conn_, data.constData(), int(data.size())) != 1)
        return fail(connectionMessage(conn_));
    if (!flush(deadline, out))
        return out;
    if (PQputCopyEnd(conn_, nullptr) != 1)
        return fail(connectionMessage(conn_));
    // The end is queued and cannot be taken back, so endCopy would only wait for the server's
    // answer.
    copy_ = Copy::Ending;
    if (!flush(deadline, out))
        return out;
    // Everything has left libpq's buffer; a stop from now on closes at once instead of waiting for
    // the result.
    copy_ = Copy::None;
    out = Outcome();
    if (!collect(deadline, out, false) && out.timedOut)
        return cancelAndClose(timeout);
    return out;
}

} // namespace tarnwick::central
