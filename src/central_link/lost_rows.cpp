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
    if (!readHorizon(out))
        return Result::ServerFailed;
    Result result = find(store, confirmed, lost, out);
    // Retention sets the horizon before it takes a month out: rows found
    // missing under the horizon read before may be that month's, and are
    // looked at again under the new one.
    if (result == Result::Done && lost.count > 0) {
        const QDate before = horizon_;
        if (!readHorizon(out))
            return Result::ServerFailed;
        if (horizon_ != before)
            result = find(store, confirmed, lost, out);
    }
    return result;
}

LostRowCheck::Result LostRowCheck::find(const QByteArray& store, std::int64_t confirmed, LostRows& lost,
                                        PgLink::Outcome& out)
{
    std::int64_t first = 0;
    std::vector<EarlierRuns> earlier, runs;
    try {
        first = firstSeq(db_);
        earlier = earlierIdentities(db_);
        runs = identityRuns(db_);
        if (!horizon_.isValid()) {
            floor_ = 0;
            floorFor_ = QDate();
        } else if (horizon_ != floorFor_) {
            floor_ = firstSeqFrom(db_, horizon_);
            floorFor_ = horizon_;
        }
    } catch (const sqlite::Error&) {
        return Result::StoreBusy;
    }
    LostRows found;
    // One identity's seqs from `from` to upTo, less those that went under
    // another: rows sent again under one of their own lie among them.
    auto check = [&](const QByteArray& identity, std::int64_t from, std::int64_t upTo) {
        from = std::max(from, floor_);
        for (const EarlierRuns& run : runs) {
            if (run.firstSeq > upTo)
                break;
            if (run.lastSeq < from || run.store.toUtf8() == identity)
                continue;
            if (!findGaps(identity, from, run.firstSeq - 1, found, out))
                return false;
            from = run.lastSeq + 1;
        }
        return findGaps(identity, from, upTo, found, out);
    };
    try {
        // Rows kept from before the present identity were all on the server
        // when it was taken.
        for (const EarlierRuns& e : earlier)
            if (!check(e.store.toUtf8(), e.firstSeq, e.lastSeq))
                return Result::ServerFailed;
        // Everything up to confirmed was acknowledged, and none of it may have left.
        if (!check(store, first, confirmed))
            return Result::ServerFailed;
    } catch (const sqlite::Error&) {
        // The times of rows lost after the horizon could not be read.
        return Result::StoreBusy;
    }
    lost = std::move(found);
    return Result::Done;
}

bool LostRowCheck::readHorizon(PgLink::Outcome& out)
{
    horizon_ = QDate();
    out = pg_.exec("SELECT to_regclass('station_records_horizon') IS NOT NULL", replyTimeout_);
    if (!out.ok || out.rows.size() != 1)
        return false;
    if (out.rows[0].at(0) != "t")
        return true;
    // Refused to this login (no grant), say: the check fails, loudly,
    // rather than fill a dropped month again.
    out = pg_.exec("SELECT max(horizon)::text FROM station_records_horizon", replyTimeout_);
    if (!out.ok || out.rows.size() != 1)
        return false;
    horizon_ = QDate::fromString(QString::fromLatin1(out.rows[0].at(0)), Qt::ISODate);
    return true;
}

void LostRowCheck::addFromHorizon(const Stretch& gap, LostRows& lost)
{
    auto add = [&lost, &gap](std::int64_t from, std::int64_t to) {
        if (from > to)
            return;
        if (!lost.stretches.empty() && lost.stretches.back().store == gap.store && lost.stretches.back().to + 1 == from)
            lost.stretches.back().to = to;
        else
            lost.stretches.push_back({gap.store, from, to});
        lost.count += to - from + 1;
    };
    if (!horizon_.isValid()) {
        add(gap.from, gap.to);
        return;
    }
    // Only where the server lost rows after the first from the horizon on
    // (a clock set back): their times are read here, a part at a time. A
    // row deleted here since stays lost, as without a horizon.
    constexpr int kPart = 10000;
    std::int64_t next = gap.from; // the first seq not yet placed
    std::int64_t keptFrom = gap.from;
    while (next <= gap.to) {
        const std::vector<OutboxRow> part = readSent(db_, QString::fromUtf8(gap.store), next, gap.to, kPart);
        for (const OutboxRow& row : part) {
            if (recordedBefore(row[record::FieldTime], horizon_)) {
                add(keptFrom, row.seq - 1);
                keptFrom = row.seq + 1;
            }
        }
        if (int(part.size()) < kPart)
            break;
        next = part.back().seq + 1;
    }
    add(keptFrom, gap.to);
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
        for (const auto& row : out.rows)
            addFromHorizon({store, row.at(0).toLongLong(), row.at(1).toLongLong()}, lost);
    }
    return true;
}

} // namespace tarnwick::central
