#include "central_link/lost_rows.h"

#include <algorithm>
#include <utility>

#include "central_link/outbox.h"
#include "db/sqlite_db.h"

namespace tarnwick::central {

LostRowCheck::LostRowCheck(PgLink& pg, sqlite::Db& db, QByteArray station, std::chrono::milliseconds interval,
                           std::chrono::milliseconds replyTimeout)
    : pg_(pg), db_(db), station_(std::move(station)), interval_(interval), replyTimeout_(replyTimeout)
{
}

bool LostRowCheck::due() const { return soon_ || std::chrono::steady_clock::now() - last_ >= interval_; }

LostRowCheck::Result LostRowCheck::run(const QByteArray& store, std::int64_t confirmed, LostRows& lost,
                                       PgLink::Outcome& out)
{
    last_ = std::chrono::steady_clock::now();
    soon_ = false;
    std::int64_t first = 0;
    std::vector<EarlierRuns> earlier;
    try {
        first = firstSeq(db_);
        earlier = earlierIdentities(db_);
    } catch (const sqlite::Error&) {
        return Result::StoreBusy;
    }
    LostRows found;
    // Rows kept from before the present identity were all on the server
    // when it was taken.
    for (const EarlierRuns& runs : earlier)
        if (!findGaps(runs.store.toUtf8(), runs.firstSeq, runs.lastSeq, found, out))
            return Result::ServerFailed;
    // Everything up to confirmed was acknowledged, and none of it may have left.
    if (!findGaps(store, first, confirmed, found, out))
        return Result::ServerFailed;
    lost = std::move(found);
    return Result::Done;
}

bool LostRowCheck::findGaps(const QByteArray& store, std::int64_t from, std::int64_t upTo, LostRows& lost,
                            PgLink::Outcome& out)
{
    if (upTo < from)
        return true;
    // Seqs, not rows: the key holds the month too, so one seq can stand in
    // two months, and such a second row must never hide a lost one.
    out = pg_.exec("SELECT count(DISTINCT seq), count(*) FROM station_records WHERE station = $1 AND store = $2 "
                   "AND seq BETWEEN $3 AND $4",
                   replyTimeout_, {station_, store, QByteArray::number(from), QByteArray::number(upTo)});
    if (!out.ok || out.rows.size() != 1 || out.rows[0].size() != 2)
        return false;
    lost.duplicated += out.rows[0].at(1).toLongLong() - out.rows[0].at(0).toLongLong();
    if (out.rows[0].at(0).toLongLong() >= upTo - from + 1)
        return true;
    // The gaps, a stretch of the key at a time, so no answer grows with the store.
    constexpr std::int64_t kStretch = 100000;
    for (std::int64_t lo = from; lo <= upTo; lo += kStretch) {
        const std::int64_t hi = std::min(upTo, lo + kStretch - 1);
        out = pg_.exec("SELECT gap_from, gap_to FROM (SELECT coalesce(lag(seq) OVER (ORDER BY seq), $3::bigint - 1) + "
                       "1 AS gap_from, "
                       "seq - 1 AS gap_to FROM (SELECT seq FROM station_records WHERE station = $1 AND store = $2 "
                       "AND seq BETWEEN $3::bigint AND $4::bigint UNION ALL SELECT $4::bigint + 1) s) g "
                       "WHERE gap_from <= gap_to ORDER BY gap_from",
                       replyTimeout_, {station_, store, QByteArray::number(lo), QByteArray::number(hi)});
        if (!out.ok)
            return false;
        for (const auto& row : out.rows) {
            lost.stretches.push_back({store, row.at(0).toLongLong(), row.at(1).toLongLong()});
            lost.count += lost.stretches.back().to - lost.stretches.back().from + 1;
        }
    }
    return true;
}

} // namespace tarnwick::central
