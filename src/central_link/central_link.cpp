#include "central_link/central_link.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include <QCoreApplication>
#include <QMetaObject>

#include "central_link/health_report.h"
#include "central_link/lost_rows.h"
#include "central_link/outbox.h"
#include "central_link/pg_link.h"
#include "central_link/row_encoding.h"
#include "central_link/server_session.h"
#include "db/sqlite_db.h"
#include "record/record_layout.h"

namespace tarnwick::central {

namespace {

// The first row of the batch the server holds with other content under its
// key (not the same row sent again after a crash or a lost reply): what
// the station recorded, not when the server or the station took it.
constexpr const char* kFirstHeldOther
    = "SELECT min(i.seq) FROM tarnwick_incoming i JOIN station_records r "
      "ON r.station = i.station AND r.store = i.store AND r.seq = i.seq "
      "WHERE (r.time_text, r.reading0, r.reading1, r.reading2, r.result, r.reading4) "
      "IS DISTINCT FROM (i.time_text, i.reading0, i.reading1, i.reading2, i.result, i.reading4)";

// "INSERT 0 n": the rows new to the server.
std::int64_t insertedBy(const QByteArray& commandStatus)
{
    return commandStatus.mid(commandStatus.lastIndexOf(' ') + 1).toLongLong();
}

} // namespace

class CentralLink::Worker {
public:
    Worker(CentralLink* owner, CentralConfig config, QString storePath, ForwarderOptions options, SiblingWrites* writes)
        : owner_(owner), config_(std::move(config)), storePath_(std::move(storePath)), options_(options),
          writes_(writes), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), pg_(stopFd_),
          session_(pg_, db_, writes_, config_.station.toUtf8(), options_.statementTimeout, options_.replyTimeout),
          lostCheck_(pg_, db_, config_.station.toUtf8(), options_.lostCheck, options_.replyTimeout),
          health_(pg_, config_.station.toUtf8(), options_.healthInterval, options_.replyTimeout)
    {
        status_.station = config_.station;
        thread_ = std::thread([this] { run(); });
    }

    ~Worker()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        cv_.notify_all();
        thread_.join();
        ::close(stopFd_);
    }

    void wake()
    {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }

    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        cv_.notify_all();
    }

private:
    void run();
    // Connects to the first server of the setting that takes the rows, and
    // prepares the session.
    bool connectAndPrepare();
    bool prepareOn(const std::vector<std::pair<QByteArray, QByteArray>>& params);
    // Compares what the server holds of this store with what it has
    // acknowledged; fills lost_. False with out telling why when the server
    // could not be asked.
    bool checkLost(PgLink::Outcome& out);
    // Fails the session as the server's answer says: an outage (the one
    // given, or the one out's SQLSTATE names), a lost connection or a refusal.
    void failSession(const PgLink::Outcome& out, Outage outage = {});
    // Writes this station's row of station_status when the session's server
    // has one. False with out telling why when the session is lost.
    bool reportHealth(PgLink::Outcome& out);
    HealthReport::Figures healthFigures();
    // Waits for duration. A wake (new rows) ends it early (EndOnWake),
    // refreshes the count of waiting rows (CountOnWake) or waits for the
    // next round (IgnoreWake). False once stopping.
    enum class OnWake {
        EndOnWake,
        CountOnWake,
        IgnoreWake
    };
    bool pause(std::chrono::milliseconds duration, OnWake onWake);
    // pause() in steps, writing health between them while the session is
    // open (a wake does not end it); false once stopping.
    bool rest(std::chrono::milliseconds duration, OnWake onWake);
    bool stopping()
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }
    bool finishing()
    {
        std::lock_guard lock(mutex_);
        return finishing_;
    }
    // The clean stop: the station's row says so, then the owner is told.
    void finishCleanly();
    // What the server now says of the rows' table (tableIdentity()): a
    // change from the last one seen, in this session or an earlier one, may
    // have lost rows, and the check for them comes at once.
    void noteTable(const QByteArray& table);
    // How long a refused batch (out) waits: briefly while the table changed
    // lately or the statement only ran out of time.
    std::chrono::milliseconds refusedDelay() const;
    void recount();
    // Deletes the rows the server has committed from the outbox.
    void dropAcked();
    void publish();
    void setState(ServerState state, const QString& reason = QString(), ServerCondition cause = ServerCondition::Off)
    {
        status_.state = state;
        status_.reason = reason;
        status_.cause = cause;
        publish();
    }

    CentralLink* owner_;
    CentralConfig config_;
    QString storePath_;
    ForwarderOptions options_;
    SiblingWrites* writes_;
    int stopFd_;
    PgLink pg_;
    sqlite::Db db_;
    CentralStatus status_;
    CentralStatus published_;
    ServerSession session_;
    LostRowCheck lostCheck_;
    HealthReport health_;
    // Rows up to progress_.confirmed may leave the outbox; those up to
    // dropped_ have. Deleting them once a second rather than after every
    // batch spares the station's disk; after a crash the rest only go again.
    StoreProgress progress_;
    std::int64_t dropped_ = 0;
    // Stretches of seqs the server acknowledged once and has lost, oldest
    // first, still to be sent again from "data".
    std::vector<Stretch> lost_;
    // The rows' table as last seen, and when it was last seen changed.
    QByteArray knownTable_;
    // Seen changed by a session that found it as it was: what the session
    // found of it (its columns, a month to send) may no longer hold.
    bool tableChangedUnder_ = false;
    // Rows the last lost-row check found held twice under one seq.
    std::int64_t duplicatedSeen_ = 0;
    // The SQLSTATE of the last refusal.
    QByteArray refusedSqlstate_;
    std::optional<std::chrono::steady_clock::time_point> tableChanged_;
    std::chrono::steady_clock::time_point lastDrop_;
    bool havePublished_ = false;
    // The window's wakes counted when the outbox was last looked at, and
    // with the news last published.
    std::uint64_t looked_ = 0;
    std::uint64_t publishedLook_ = 0;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool finishing_ = false;
    bool woken_ = false;
    std::thread thread_;
};

void CentralLink::Worker::publish()
{
    // The same news from a later look at the outbox still goes: it may be
    // the first that comes after the window's newest rows.
    if (havePublished_ && status_ == published_ && looked_ == publishedLook_)
        return;
    published_ = status_;
    publishedLook_ = looked_;
    havePublished_ = true;
    const CentralStatus s = status_;
    const std::uint64_t looked = looked_;
    CentralLink* owner = owner_;
    QMetaObject::invokeMethod(
        owner, [owner, s, looked] { owner->publish(s, looked); }, Qt::QueuedConnection);
}

void CentralLink::Worker::recount()
{
    try {
        status_.waiting = outboxCount(db_, progress_.acked);
    } catch (const sqlite::Error&) {
        // The file is busy or gone for a moment; the last count stands.
    }
}

void CentralLink::Worker::dropAcked()
{
    // In short transactions with a breath between them: the window's commits
    // wait while one holds the write lock, so each must stay short even when
    // a whole outage's rows have just reached the server.
    constexpr std::int64_t kRowsPerDelete = 1000;
    bool noted = false;
    while (dropped_ < progress_.confirmed && !stopping()) {
        const std::int64_t upTo = std::min(progress_.confirmed, dropped_ + kRowsPerDelete);
        try {
            const Writing writing(writes_);
            removeForwarded(db_, upTo);
            dropped_ = upTo;
            if (!noted)
                noteServerWrite(db_, QDateTime::currentDateTimeUtc());
            noted = true;
        } catch (const sqlite::Error&) {
            // Tried again with the next batch; meanwhile they are only skipped.
            break;
        }
        if (dropped_ < progress_.confirmed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lastDrop_ = std::chrono::steady_clock::now();
}

bool CentralLink::Worker::pause(std::chrono::milliseconds duration, OnWake onWake)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_)
            return false;
        if (finishing_)
            return true;
        // A wake ignored now still counts: the next look at the outbox comes anyway.
        if (woken_ && onWake != OnWake::IgnoreWake) {
            woken_ = false;
            if (onWake == OnWake::EndOnWake)
                return true;
            lock.unlock();
            recount();
            publish();
            lock.lock();
            continue;
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout)
            return !stopping_;
    }
}

bool CentralLink::Worker::connectAndPrepare()
{
    const auto params = connectionParams(config_.conninfo, config_.station, options_.replyTimeout);
    if (prepareOn(params))
        return true;
    if (!session_.facts().oldPrimary)
        return false;
    const CentralStatus refused = status_;
    for (const auto& one : eachHost(params)) {
        if (stopping())
            break;
        if (prepareOn(one))
            return true;
    }
    if (!stopping()) {
        status_ = refused;
        publish();
    }
    return false;
}

bool CentralLink::Worker::prepareOn(const std::vector<std::pair<QByteArray, QByteArray>>& params)
{
    health_.newSession();
    // What a standby has not confirmed goes again, to whichever server this is.
    progress_.acked = progress_.confirmed;
    status_.unconfirmed = 0;
    PgLink::Outcome out;
    Outage outage;
    if (session_.open(params, out, outage)) {
        health_.writable(session_.facts().hasStationStatus, session_.facts().hasStationState);
        noteTable(session_.facts().table);
        tableChangedUnder_ = false;
        try {
            if (session_.placeStore(progress_, out))
                ++status_.heldOther;
        } catch (const sqlite::Error& e) {
            pg_.close();
            setState(ServerState::Unreachable, e.message());
            return false;
        }
        status_.unconfirmed = progress_.acked - progress_.confirmed;
        if (out.ok)
            checkLost(out);
        if (out.ok)
            return true;
    }
    if (out.stopped)
        return false;
    failSession(out, outage);
    return false;
}

bool CentralLink::Worker::checkLost(PgLink::Outcome& out)
{
    LostRows lost;
    switch (lostCheck_.run(progress_.store, progress_.confirmed, lost, out)) {
    case LostRowCheck::Result::StoreBusy:
        return true;
    case LostRowCheck::Result::ServerFailed:
        return false;
    case LostRowCheck::Result::Done:
        break;
    }
    lost_ = std::move(lost.stretches);
    status_.lost = lost.count;
    // Told once for each that is new, not at every check that finds them again.
    if (lost.duplicated > duplicatedSeen_)
        ++status_.heldOther;
    duplicatedSeen_ = lost.duplicated;
    // Sending them is what comes next, whatever the session's start said.
    if (status_.lost > 0) {
        status_.state = ServerState::Sending;
        status_.reason.clear();
        status_.cause = ServerCondition::Off;
    }
    publish();
    return true;
}

void CentralLink::Worker::failSession(const PgLink::Outcome& out, Outage outage)
{
    refusedSqlstate_ = out.sqlstate;
    if (outage.reason.isEmpty())
        outage = outageReason(out, config_.conninfo);
    if (!out.lost)
        pg_.close();
    if (!outage.reason.isEmpty())
        setState(ServerState::Outage, outage.reason, outage.cause);
    else if (out.lost)
        setState(ServerState::Unreachable, out.error);
    else if (session_.facts().notAllowed)
        setState(ServerState::Refused, session_.notAllowedReason(), ServerCondition::StationNotAllowed);
    else
        setState(ServerState::Refused, out.error,
                 session_.facts().oldPrimary ? ServerCondition::OldPrimary : ServerCondition::Off);
}

bool CentralLink::Worker::reportHealth(PgLink::Outcome& out)
{
    QByteArray table;
    const bool ok = health_.report(
        out, [this] { return healthFigures(); }, table);
    noteTable(table);
    return ok;
}

HealthReport::Figures CentralLink::Worker::healthFigures()
{
    recount();
    return {progress_.store, status_.waiting < 0 ? -1 : status_.waiting + status_.lost, progress_.acked};
}

void CentralLink::Worker::noteTable(const QByteArray& table)
{
    if (table.isEmpty())
        return;
    if (!knownTable_.isEmpty() && table != knownTable_) {
        tableChangedUnder_ = true;
        tableChanged_ = std::chrono::steady_clock::now();
        lostCheck_.checkSoon();
    }
    knownTable_ = table;
}

std::chrono::milliseconds CentralLink::Worker::refusedDelay() const
{
    // 57014: cancelled by statement_timeout, for one (a lock held by a
    // restore in one transaction, say).
    if (refusedSqlstate_ == "57014"
        || (tableChanged_ && std::chrono::steady_clock::now() - *tableChanged_ < options_.tableChangeWindow))
        return std::min(options_.refusedRetrySoon, options_.refusedRetry);
    return options_.refusedRetry;
}

void CentralLink::Worker::finishCleanly()
{
    // Bounded well below the station's own wait for it: a slow server only
    // leaves the row saying "running", as after a kill.
    constexpr std::chrono::milliseconds kStopMarkTimeout {1000};
    health_.reportStopped([this] { return healthFigures(); }, std::min(kStopMarkTimeout, options_.replyTimeout));
    pg_.close();
    CentralLink* owner = owner_;
    QMetaObject::invokeMethod(
        owner, [owner] { emit owner->finished(); }, Qt::QueuedConnection);
}

bool CentralLink::Worker::rest(std::chrono::milliseconds duration, OnWake onWake)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (finishing())
            return !stopping();
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0))
            return !stopping();
        const auto due = health_.untilDue();
        if (!pause(std::clamp(due, std::chrono::milliseconds(0), left), onWake))
            return false;
        if (health_.due()) {
            PgLink::Outcome out;
            if (!reportHealth(out)) {
                if (out.stopped)
                    return false;
                // A new session comes with the next round.
                failSession(out);
                return !stopping();
            }
        }
    }
}

void CentralLink::Worker::run()
{
    const QByteArray station = config_.station.toUtf8();
    while (!stopping()) {
        if (finishing()) {
            finishCleanly();
            return;
        }
        try {
            db_ = sqlite::Db::open(storePath_, sqlite::Db::Mode::ReadWrite);
            // Each waits only briefly for the other's write lock; a delete
            // that does not get it is tried again with the next batch.
            waitBriefly(db_);
            // A lost delete of forwarded rows only sends them again, which
            // the server ignores; so the deletes need no sync of their own.
            db_.exec("PRAGMA synchronous=NORMAL");
            progress_.store = storeIdentity(db_).toUtf8();
            progress_.acked = progress_.confirmed = dropped_ = lastRemoved(db_);
            break;
        } catch (const sqlite::Error& e) {
            db_ = sqlite::Db();
            setState(ServerState::Unusable, e.message());
            if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                return;
        }
    }

    status_.state = ServerState::Connecting;
    recount();
    publish();
    while (!stopping()) {
        if (finishing()) {
            finishCleanly();
            return;
        }
        // A table replaced beside the session (moved into partitions, say)
        // is looked at anew by a new one.
        if (tableChangedUnder_ && pg_.isConnected())
            pg_.close();
        if (!pg_.isConnected()) {
            if (!connectAndPrepare()) {
                const bool refused = status_.state == ServerState::Refused;
                if (!pause(refused ? refusedDelay() : options_.reconnectDelay, OnWake::CountOnWake))
                    return;
                continue;
            }
        }

        if (health_.due()) {
            PgLink::Outcome out;
            if (!reportHealth(out)) {
                if (out.stopped)
                    return;
                failSession(out);
                if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                    return;
                continue;
            }
        }

        // Between batches, not only once the outbox is empty: on a busy line
        // it may not be for minutes, and the rows the server lost go first.
        if (lostCheck_.due()) {
            PgLink::Outcome out;
            if (!checkLost(out)) {
                if (out.stopped)
                    return;
                failSession(out);
                if (!pause(status_.state == ServerState::Refused ? refusedDelay() : options_.reconnectDelay,
                           OnWake::CountOnWake))
                    return;
                continue;
            }
        }

        std::vector<OutboxRow> rows;
        // Rows the server lost go first, oldest first, under their own seqs,
        // as many stretches to a batch as fit.
        const bool resending = !lost_.empty();
        std::vector<std::pair<std::int64_t, std::int64_t>> spans; // of lost_'s first stretches, as far as read
        // A batch goes under one identity.
        const QByteArray batchStore = resending ? lost_.front().store : progress_.store;
        // The spans' rows before seq `before` are on the server; those the
        // batch lacks, the operator's delete took, and nothing can send them again.
        auto applySpans = [&](std::int64_t before) {
            for (auto [from, upTo] : spans) {
                if (from >= before)
                    break;
                upTo = std::min(upTo, before - 1);
                const auto held = std::count_if(rows.begin(), rows.end(), [from, upTo](const OutboxRow& row) {
                    return row.seq >= from && row.seq <= upTo;
                });
                status_.lost -= upTo - from + 1;
                status_.lostDeleted += (upTo - from + 1) - std::int64_t(held);
                lost_.front().from = upTo + 1;
                if (lost_.front().from > lost_.front().to)
                    lost_.erase(lost_.begin());
            }
        };
        // Read before the outbox: every row committed before the wake
        // counted here is in what is read next.
        looked_ = owner_->wakes_.load();
        try {
            if (resending) {
                for (const auto& [store, from, to] : lost_) {
                    const int room = options_.batchRows - int(rows.size());
                    if (room <= 0 || store != batchStore)
                        break;
                    std::vector<OutboxRow> part = readSent(db_, QString::fromUtf8(store), from, to, room);
                    const std::int64_t upTo = int(part.size()) < room ? to : part.back().seq;
                    spans.emplace_back(from, upTo);
                    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
                    if (upTo < to)
                        break;
                }
                if (rows.empty()) {
                    applySpans(std::numeric_limits<std::int64_t>::max());
                    publish();
                    continue;
                }
            } else {
                rows = readOutbox(db_, progress_.acked, options_.batchRows);
            }
        } catch (const sqlite::Error&) {
            // Locked by another program for a moment: look again soon.
            if (!pause(options_.reconnectDelay, OnWake::EndOnWake))
                return;
            continue;
        }
        if (rows.empty()) {
            dropAcked();
            status_.waiting = 0;
            setState(ServerState::UpToDate);
            if (!pause(options_.idlePoll, OnWake::EndOnWake))
                return;
            continue;
        }
        if (status_.state != ServerState::Sending) {
            recount();
            setState(ServerState::Sending);
        }

        QByteArray body;
        body.reserve(qsizetype(rows.size()) * 96);
        std::uint64_t emptied = 0;
        // Values sent empty up to each row, for a batch cut short below.
        std::vector<std::uint64_t> emptiedUpTo;
        emptiedUpTo.reserve(rows.size());
        // The months the batch's rows go to, for a batch refused for a month not made yet.
        QList<QByteArray> months;
        for (const OutboxRow& row : rows) {
            const QByteArray month = appendCopyLine(body, station, batchStore, row, emptied);
            emptiedUpTo.push_back(emptied);
            // Rows come in their order, a batch nearly always in one month.
            if (months.isEmpty() || (months.last() != month && !months.contains(month)))
                months << month;
        }
        const QByteArray recordedAt = QByteArray(", ") + record::kRecordedAtColumn;
        const QByteArray month = QByteArray(", ") + kMonthColumn;
        PgLink::Outcome out = pg_.copyIn(QByteArray("BEGIN; COPY tarnwick_incoming (") + kIncomingColumns + recordedAt
                                             + month + ") FROM STDIN",
                                         body, options_.replyTimeout);
        // A table made by an older version lacks the moment of the local
        // commit, or the month (one not partitioned); it gets the rest.
        const QByteArray columns = kIncomingColumns + (session_.facts().hasRecordedAt ? recordedAt : QByteArray())
            + (session_.facts().hasMonth ? month : QByteArray());
        const QByteArray insert = "INSERT INTO station_records (" + columns + ") SELECT " + columns
            + " FROM tarnwick_incoming ON CONFLICT DO NOTHING";
        // The savepoint in the same round trip, so a batch costs no more.
        if (out.ok)
            out = pg_.exec("SAVEPOINT tarnwick_rows; " + insert, options_.replyTimeout);
        QByteArray insertStatus = out.commandStatus;
        // Rows the server held already are looked at only when some were:
        // other records under this station's numbers would otherwise take
        // the place of its own, new rows and rows sent again alike. The
        // batch then ends before the first of them, and the rest go under a
        // new identity.
        std::int64_t firstOther = 0;
        if (out.ok && insertedBy(insertStatus) < std::int64_t(rows.size())) {
            out = pg_.exec(kFirstHeldOther, options_.replyTimeout);
            if (out.ok && out.rows.size() == 1 && !out.rows[0].at(0).isEmpty()) {
                firstOther = out.rows[0][0].toLongLong();
                out = pg_.exec("ROLLBACK TO SAVEPOINT tarnwick_rows", options_.replyTimeout);
                if (out.ok)
                    out = pg_.exec("DELETE FROM tarnwick_incoming WHERE seq >= $1", options_.replyTimeout,
                                   {QByteArray::number(firstOther)});
                if (out.ok)
                    out = pg_.exec(insert, options_.replyTimeout);
                insertStatus = out.commandStatus;
            }
        }
        // The table's files as this transaction finds them: under the insert's
        // lock, so a TRUNCATE or a replacement either came before the rows
        // or waits for their commit and shows in the next batch.
        if (out.ok)
            out = pg_.exec(QByteArray("SELECT set_config('synchronous_commit', $1, true), ") + tableIdentity(),
                           options_.replyTimeout, {session_.facts().syncCommit});
        const QByteArray batchTable
            = out.ok && out.rows.size() == 1 && out.rows[0].size() == 2 ? out.rows[0][1] : QByteArray();
        // "INSERT 0 n": rows new to the server, whose commit writes and so
        // waits for a synchronous standby, confirming all before it too.
        const std::int64_t inserted = out.ok ? insertedBy(insertStatus) : 0;
        if (out.ok) {
            // Apart, so a wait for the commit is told from the work before it.
            pg_.onWaiting = [this](PgLink::Clock::duration waited) {
                status_.commitWaiting = int(std::chrono::duration_cast<std::chrono::seconds>(waited).count());
                recount();
                publish();
            };
            out = pg_.exec("COMMIT", options_.replyTimeout);
            pg_.onWaiting = nullptr;
            status_.commitWaiting = 0;
        }
        if (out.ok && out.commandStatus != "COMMIT") {
            out.ok = false;
            out.error = QCoreApplication::translate("CentralLink", "the server rolled the batch back");
        }
        if (out.stopped)
            return;
        if (!out.ok && out.sqlstate == "42501" && !out.lost) {
            // Refused by the policies, or a grant missing (a restore that
            // puts them back last): station_logins tells which.
            pg_.exec("ROLLBACK", options_.replyTimeout);
            PgLink::Outcome asked;
            if (session_.mayWriteStation(asked) == ServerSession::Permission::NotGiven) {
                session_.notAllowed();
                failSession(out);
                if (!pause(options_.refusedRetry, OnWake::CountOnWake))
                    return;
                continue;
            }
        }
        if (!out.ok) {
            const Outage outage = outageReason(out, config_.conninfo);
            if (out.lost) {
                failSession(out, outage);
                if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                    return;
            } else if (!outage.reason.isEmpty()) {
                // A new session finds the new primary, or makes the table again.
                pg_.exec("ROLLBACK", options_.replyTimeout);
                failSession(out, outage);
                if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                    return;
            } else {
                pg_.exec("ROLLBACK", options_.replyTimeout);
                // A month not made yet refuses the batch (23514 from the
                // default partition's check, as the server's words would say
                // in its own language): the server is asked which of the
                // batch's months it lacks, whatever it answered, and the
                // station makes them and sends the batch again.
                PgLink::Outcome making;
                switch (session_.makeMissingMonths(months, making)) {
                case ServerSession::MonthsMade::Made:
                    continue;
                case ServerSession::MonthsMade::LockWaited:
                    refusedSqlstate_ = making.sqlstate;
                    setState(ServerState::Refused,
                             QCoreApplication::translate("CentralLink",
                                                         "the month of these records is still to be made on the "
                                                         "server, which waits for the table's readers: %1")
                                 .arg(making.error),
                             ServerCondition::MonthWaiting);
                    if (!rest(std::min(options_.refusedRetrySoon, options_.refusedRetry), OnWake::CountOnWake))
                        return;
                    continue;
                case ServerSession::MonthsMade::Failed:
                    if (making.lost) {
                        failSession(making);
                        if (!pause(options_.reconnectDelay, OnWake::CountOnWake))
                            return;
                        continue;
                    }
                    // Refused as the batch was; the maker's words tell why.
                    out.error += QLatin1String("; ") + making.error;
                    break;
                case ServerSession::MonthsMade::NoneMissing:
                    break;
                }
                // Rows kept; the server said why, and is asked again later:
                // soon if the table was replaced since (its grants come back
                // last in a restore).
                refusedSqlstate_ = out.sqlstate;
                setState(ServerState::Refused, out.error);
                const PgLink::Outcome table = pg_.exec(QByteArray("SELECT ") + tableIdentity(), options_.replyTimeout);
                if (table.ok && table.rows.size() == 1 && table.rows[0].size() == 1)
                    noteTable(table.rows[0][0]);
                if (!rest(refusedDelay(), OnWake::CountOnWake))
                    return;
            }
            continue;
        }

        if (firstOther > 0) {
            // Only the rows before the first held other went.
            const auto kept = std::find_if(rows.begin(), rows.end(),
                                           [firstOther](const OutboxRow& row) { return row.seq >= firstOther; });
            const std::size_t count = std::size_t(kept - rows.begin());
            emptied = count == 0 ? 0 : emptiedUpTo[count - 1];
            rows.erase(kept, rows.end());
        }
        status_.forwarded += rows.size();
        status_.emptied += emptied;
        noteTable(batchTable);
        if (resending) {
            applySpans(firstOther > 0 ? firstOther : std::numeric_limits<std::int64_t>::max());
            status_.resent += std::int64_t(rows.size());
            if (firstOther > 0) {
                // The server lost these rows and holds others under their
                // numbers since: the rest of the stretch goes again under an
                // identity of its own, the rows after it keep theirs (the
                // server holds them).
                try {
                    const Writing writing(writes_);
                    lost_.front().store = renewIdentity(db_, firstOther, lost_.front().to).toUtf8();
                    ++status_.heldOther;
                } catch (const sqlite::Error&) {
                    // The next batch meets them again, and tries again.
                }
            }
            recount();
            publish();
            continue;
        }
        // Committed on the server: only now may the rows leave the outbox,
        // and only once no standby may lack them.
        const bool unconfirmed = out.cancelled || out.warned;
        const std::int64_t last = firstOther > 0 ? firstOther - 1 : rows.back().seq;
        if (unconfirmed) {
            progress_.pendingUpTo = std::max(progress_.pendingUpTo, last);
        } else if (inserted > 0) {
            progress_.confirmed = last;
            if (progress_.pendingUpTo <= last)
                progress_.pendingUpTo = 0;
        } else if (progress_.pendingUpTo == 0) {
            // Sent again after a crash or a lost reply: on the server already.
            progress_.confirmed = last;
        }
        progress_.acked = last;
        if (firstOther > 0) {
            // As for a copy of record.db put back: the station's rows from
            // there on are a store of their own, the server's stay as they are.
            try {
                const Writing writing(writes_);
                progress_.store = renewIdentity(db_, firstOther).toUtf8();
                ++status_.heldOther;
            } catch (const sqlite::Error&) {
                // The next batch meets them again, and tries again.
            }
        }
        status_.unconfirmed = progress_.acked - progress_.confirmed;
        if (unconfirmed)
            pg_.close();
        if (progress_.confirmed - dropped_ >= options_.batchRows
            || std::chrono::steady_clock::now() - lastDrop_ >= std::chrono::seconds(1))
            dropAcked();
        recount();
        publish();
        if (int(rows.size()) < options_.batchRows && !pause(options_.batchGap, OnWake::IgnoreWake))
            return;
    }
}

CentralLink::CentralLink(const CentralConfig& config, sqlite::Db& db, const QString& storePath,
                         ForwarderOptions options, QObject* parent)
    : QObject(parent), db_(db)
{
    if (!config.configured() || !config.problem.isEmpty()) {
        // A store that has been forwarded owes the server every row: they
        // enter the outbox all the same and wait for a setting that can be
        // used. One never forwarded is left as it is.
        bool forwarded = false;
        try {
            forwarded = storeWasForwarded(db_);
        } catch (const sqlite::Error&) {
        }
        if (!config.configured() && !forwarded)
            return;
        status_.state = ServerState::Unusable;
        status_.reason = config.configured()
            ? config.problem
            : QCoreApplication::translate(
                "CentralLink",
                "no server setting (conninfo in [central]), though this store's records were forwarded before");
        if (!forwarded)
            return;
        try {
            prepareOutbox(db_);
            holding_ = true;
            status_.waiting = outboxCount(db_, lastRemoved(db_));
        } catch (const sqlite::Error& e) {
            status_.reason = QCoreApplication::translate("CentralLink", "the outbox in record.db cannot be made: %1")
                                 .arg(e.message());
        }
        return;
    }
    try {
        prepareOutbox(db_);
    } catch (const sqlite::Error& e) {
        status_.state = ServerState::Unusable;
        status_.reason
            = QCoreApplication::translate("CentralLink", "the outbox in record.db cannot be made: %1").arg(e.message());
        return;
    }
    waitForSibling(db_, &writes_);
    status_.state = ServerState::Connecting;
    worker_ = std::make_unique<Worker>(this, config, storePath, options, &writes_);
}

CentralLink::~CentralLink()
{
    const bool started = bool(worker_);
    worker_.reset();
    if (started)
        waitForSibling(db_, nullptr);
}

void CentralLink::finish()
{
    if (worker_)
        worker_->finish();
    else
        QMetaObject::invokeMethod(
            this, [this] { emit finished(); }, Qt::QueuedConnection);
}

void CentralLink::wake()
{
    wakes_.fetch_add(1);
    if (worker_) {
        worker_->wake();
        // Rows committed since the forwarder last looked: on their way, not
        // on the server yet.
        if (status_.state == ServerState::UpToDate) {
            status_.state = ServerState::Sending;
            emit statusChanged();
        }
    }
    if (holding_) {
        CentralStatus counted = status_;
        try {
            counted.waiting = outboxCount(db_, lastRemoved(db_));
        } catch (const sqlite::Error&) {
            return;
        }
        publish(counted);
    }
}

void CentralLink::publish(const CentralStatus& status, std::uint64_t looked)
{
    CentralStatus shown = status;
    // "Up to date" from a look at the outbox before the newest rows (its
    // news crossed their commit on the way here) is not true of them.
    if (shown.state == ServerState::UpToDate && looked < wakes_.load())
        shown.state = ServerState::Sending;
    if (shown == status_)
        return;
    status_ = shown;
    emit statusChanged();
}

} // namespace tarnwick::central
