#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QDate>

#include "central_link/pg_link.h"

namespace tarnwick {
namespace sqlite {
class Db;
}

namespace central {

// A stretch of seqs (from, to) the server acknowledged once and has lost,
// under the identity its rows went under (a copy put back has rows from
// before its own).
struct Stretch {
    QByteArray store;
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// What the server lacks of the rows it acknowledged: the stretches, oldest
// first, and how many rows they hold.
struct LostRows {
    std::vector<Stretch> stretches;
    std::int64_t count = 0;
    // Rows held beside another under the same seq, in another month (a
    // record whose stored time another program changed): the server holds
    // other records under the station's numbers.
    std::int64_t duplicated = 0;
};

// Compares what the server holds of this station's rows with what it has
// acknowledged, at every new session and now and then on a quiet line.
class LostRowCheck {
public:
    LostRowCheck(PgLink& pg, sqlite::Db& db, QByteArray station, std::chrono::milliseconds interval,
                 std::chrono::milliseconds replyTimeout);

    // Whether a check is due: the interval is over, or checkSoon() asked for one.
    bool due() const;
    // The next quiet moment checks, not minutes later (the rows' table was
    // replaced beside the session, say).
    void checkSoon() { soon_ = true; }

    enum class Result {
        Done, // lost holds what the server lacks
        StoreBusy, // record.db could not be read; looked at again with the next check
        ServerFailed, // out tells why
    };
    // Rows kept from before the present identity, and those of store up to
    // confirmed.
    Result run(const QByteArray& store, std::int64_t confirmed, LostRows& lost, PgLink::Outcome& out);

private:
    // run() under the horizon last read.
    Result find(const QByteArray& store, std::int64_t confirmed, LostRows& lost, PgLink::Outcome& out);
    // The server's horizon (station_records_horizon), into horizon_: null
    // where it keeps none. False with out telling why.
    bool readHorizon(PgLink::Outcome& out);
    // The stretches of store's seqs from `from` to upTo the server lacks,
    // added to lost. False with out telling why.
    bool findGaps(const QByteArray& store, std::int64_t from, std::int64_t upTo, LostRows& lost, PgLink::Outcome& out);
    // A stretch the server lacks, less its rows recorded before the horizon.
    void addFromHorizon(const Stretch& gap, LostRows& lost);

    PgLink& pg_;
    sqlite::Db& db_;
    QByteArray station_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds replyTimeout_;
    std::chrono::steady_clock::time_point last_;
    bool soon_ = false;
    // Rows recorded before the horizon are never looked for: retention on
    // the server dropped or archived their months, and sending them again
    // would fill those months anew. The seqs below the first row recorded
    // from the horizon on, found once for each horizon.
    QDate horizon_;
    QDate floorFor_;
    std::int64_t floor_ = 0;
};

} // namespace central
} // namespace tarnwick
