#include "store/record_writer.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include <sqlite3.h>

#include <QDir>

#include "record/record_layout.h"
#include "store/record_pager.h"

namespace tarnwick {

namespace {

// Rows committed in one turn at most, so that rows piled up while the store
// refused writes are caught up without holding the event loop.
constexpr std::size_t kMaxRowsPerCommit = 5000;

// A failure that concerns one row rather than the store: the table refuses
// the row as it is, so retrying it would block every row behind it.
bool refusesRow(int code)
{
    const int primary = code & 0xFF;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG
        || primary == SQLITE_RANGE;
}

} // namespace

RecordWriter::RecordWriter(sqlite::Db& db, RecordPager& pager) : db_(db), pager_(pager) { }

void RecordWriter::append(int firstPosition, const std::vector<QVariant>& values)
{
    NewRow row;
    // Room for every field of the table, as a rescue store keeps them all.
    const std::size_t width = std::max(std::size_t(firstPosition) + values.size(),
                                       pager_.isOpen() ? std::size_t(pager_.fieldCount()) : std::size_t(0));
    row.values.assign(width, QVariant());
    row.assigned.assign(width, false);
    for (std::size_t i = 0; i < values.size(); ++i) {
        row.values[std::size_t(firstPosition) + i] = values[i];
        row.assigned[std::size_t(firstPosition) + i] = true;
    }
    pending_.push_back(std::move(row));
}

void RecordWriter::clearStatements()
{
    inserts_.clear();
    begin_ = sqlite::Stmt();
    commit_ = sqlite::Stmt();
}

void RecordWriter::deleteAll()
{
    try {
        db_.exec("BEGIN IMMEDIATE");
        sqlite::Stmt all(db_, QStringLiteral("DELETE FROM %1").arg(sqlite::quoteIdentifier(pager_.table())));
        all.step();
        db_.exec("COMMIT");
    } catch (const sqlite::Error&) {
        rollBack();
        throw;
    }
    pager_.emptied();
}

sqlite::Stmt& RecordWriter::insertStatement(const std::vector<bool>& assigned)
{
    auto it = inserts_.find(assigned);
    if (it != inserts_.end())
        return it->second;
    QStringList columns;
    QStringList values;
    for (std::size_t i = 0; i < assigned.size(); ++i) {
        if (!assigned[i])
            continue;
        columns << sqlite::quoteIdentifier(pager_.fieldNames().at(int(i)));
        values << QStringLiteral("?%1").arg(values.size() + 1);
    }
    const QString table = sqlite::quoteIdentifier(pager_.table());
    const QString sql = columns.isEmpty()
        ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
        : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, columns.join(u','), values.join(u','));
    return inserts_.emplace(assigned, sqlite::Stmt(db_, sql)).first->second;
}

void RecordWriter::runPrepared(sqlite::Stmt& statement, const char* sql)
{
    if (!statement.isPrepared())
        statement = sqlite::Stmt(db_, QString::fromLatin1(sql));
    statement.step();
    statement.reset();
}

void RecordWriter::requireTransaction() const
{
    // A rule that rolls back the whole transaction (RAISE(ROLLBACK), ON
    // CONFLICT ROLLBACK) would leave the next rows to commit one by one and
    // then be written again on the retry.
    if (sqlite3_get_autocommit(db_.handle()) != 0)
        throw StoreError(tr("the table's rules rolled the commit back"));
}

void RecordWriter::rollBack()
{
    if (sqlite3_get_autocommit(db_.handle()) == 0) {
        try {
            db_.exec("ROLLBACK");
        } catch (const sqlite::Error&) {
        }
    }
}

namespace {

// Sets of fields left out that are tried for one row at most: every set of
// up to seven fields, so a row of the program's six is searched through.
constexpr int kMaxLeftOutTrials = 127;
// Fields of a row that may be left out, the first so many it assigns: far
// more than the trials reach.
constexpr std::size_t kMaxFieldsLeftOut = 64;

// Steps picked (positions out of 0..n-1, ascending) to the next set of as
// many in lexicographic order; false after the last.
bool nextCombination(std::vector<std::size_t>& picked, std::size_t n)
{
    const std::size_t k = picked.size();
    for (std::size_t i = k; i-- > 0;) {
        if (picked[i] < n - k + i) {
            ++picked[i];
            for (std::size_t j = i + 1; j < k; ++j)
                picked[j] = picked[j - 1] + 1;
            return true;
        }
    }
    return false;
}

// Binds the assigned values in their order and runs the insert: SQLite's
// result code, with a failure's message in *message.
int runInsert(sqlite::Stmt& insert, const std::vector<QVariant>& values, const std::vector<bool>& assigned,
              QString* message)
{
    int rc = SQLITE_DONE;
    try {
        int slot = 1;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (assigned[i])
                insert.bind(slot++, values[i]);
        }
        rc = insert.tryStep(message);
    } catch (const sqlite::Error& e) {
        *message = e.message();
        rc = e.code();
    }
    insert.reset();
    return rc;
}

} // namespace

std::int64_t RecordWriter::insertRow(const NewRow& row, const std::vector<bool>& assigned)
{
    QString reason;
    const int rc = runInsert(insertStatement(assigned), row.values, assigned, &reason);
    if (rc != SQLITE_DONE)
        throw sqlite::Error(reason, rc);
    return db_.lastInsertRowid();
}

std::optional<std::int64_t> RecordWriter::insertLeavingOut(const NewRow& row, std::vector<bool> assigned,
                                                           QString refusal,
                                                           std::vector<std::pair<std::size_t, QString>>& leftOut)
{
    // SQLite names only the first rule a row breaks, and leaving a field out
    // can break another (NOT NULL without a default, a CHECK its default
    // fails), so no field can be judged by itself. Sets of fields are left
    // out smallest first: the row keeps every value the table takes, and it
    // goes in whenever leaving some fields out lets it. A field left out of
    // the INSERT takes the table's DEFAULT.
    std::vector<std::size_t> fields;
    for (std::size_t i = 0; i < assigned.size() && fields.size() < kMaxFieldsLeftOut; ++i) {
        if (assigned[i])
            fields.push_back(i);
    }
    // What the table said with each set left out (a bit per entry of
    // fields): a field's reason is what it says when that field alone is
    // put back.
    std::map<std::uint64_t, QString> said {{0, std::move(refusal)}};
    std::vector<bool> trial;
    int trials = 0;
    for (std::size_t size = 1; size <= fields.size(); ++size) {
        std::vector<std::size_t> picked(size);
        std::iota(picked.begin(), picked.end(), std::size_t(0));
        do {
            if (trials++ == kMaxLeftOutTrials)
                return std::nullopt;
            trial = assigned;
            std::uint64_t set = 0;
            for (std::size_t p : picked) {
                trial[fields[p]] = false;
                set |= std::uint64_t(1) << p;
            }
            // Most sets fail: their failures come back as codes, not as
            // exceptions, which cost several times the insert itself.
            QString reason;
            const int rc = runInsert(insertStatement(trial), row.values, trial, &reason);
            if (rc == SQLITE_DONE) {
                for (std::size_t p : picked) {
                    const auto put = said.find(set & ~(std::uint64_t(1) << p));
                    leftOut.emplace_back(fields[p], put != said.end() ? put->second : said.at(0));
                }
                return db_.lastInsertRowid();
            }
            if (!refusesRow(rc))
                throw sqlite::Error(reason, rc);
            requireTransaction();
            said.emplace(set, std::move(reason));
        } while (nextCombination(picked, fields.size()));
    }
    return std::nullopt;
}

bool RecordWriter::fileMoved() const
{
    // Rows written to a file that was renamed or deleted meanwhile would be
    // lost with it; they wait for a store at the path instead.
    int moved = 0;
    return sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved;
}

CommitOutcome RecordWriter::commit()
{
    CommitOutcome done;
    if (fileMoved()) {
        done.failure = WriteFailure {tr("the store file was moved or removed")};
        done.fileMoved = true;
        return done;
    }
    Batch batch;
    // Rows in rescue stores are older than any row in memory: they go first.
    batch.fromRescue = !rescues_.empty();
    if (!batch.fromRescue)
        batch.size = std::min(pending_.size(), kMaxRowsPerCommit);
    try {
        runPrepared(begin_, "BEGIN IMMEDIATE");
        if (batch.fromRescue && !readRescueBatch(batch, done))
            return done;
        insertBatch(batch, done);
        if (batch.fromRescue && batch.size > 0) {
            markReceivedEarlier(false);
            markRescue(rescues_.front().store.uuid(), batch.lastRescued);
        }
        runPrepared(commit_, "COMMIT");
    } catch (const sqlite::Error& e) {
        rollBack();
        done.failure = WriteFailure {e.message(), e.code()};
        return done;
    } catch (const StoreError& e) {
        rollBack();
        done.failure = WriteFailure {e.message(), e.code()};
        return done;
    }
    settle(batch, done);
    return done;
}

bool RecordWriter::readRescueBatch(Batch& batch, CommitOutcome& done)
{
    RescueStore& rescue = rescues_.front().store;
    // The store notes how far each rescue store is in, in the same
    // transaction as its rows: a crash before the file is trimmed never adds
    // a row twice.
    batch.lastRescued = rescueMark(rescue.uuid());
    std::vector<RescueStore::Row> rows;
    try {
        rows = rescue.read(batch.lastRescued, kMaxRowsPerCommit);
    } catch (const StoreError& e) {
        db_.exec("ROLLBACK");
        done.rescueRefused = CommitOutcome::RescueRefused {rescue.path(), e.message()};
        rescue.close();
        rescues_.pop_front();
        return false;
    }
    for (RescueStore::Row& row : rows) {
        NewRow kept;
        kept.values = std::move(row.values);
        kept.values.resize(std::size_t(pager_.fieldCount()));
        kept.assigned.assign(kept.values.size(), false);
        // Position 0 is the table's own; a field the program kept is never NULL.
        for (std::size_t i = 1; i < kept.values.size(); ++i)
            kept.assigned[i] = !kept.values[i].isNull();
        batch.rescued.push_back(std::move(kept));
    }
    if (!rows.empty())
        batch.lastRescued = rows.back().id;
    batch.size = batch.rescued.size();
    if (batch.size > 0)
        markReceivedEarlier(true);
    return true;
}

void RecordWriter::insertBatch(Batch& batch, CommitOutcome& done)
{
    batch.rowids.reserve(batch.size);
    for (std::size_t r = 0; r < batch.size; ++r) {
        NewRow& row = rowOf(batch, r);
        // A row kept while the table was closed may name more fields than
        // the table read again has.
        if (row.assigned.size() > std::size_t(pager_.fieldCount())) {
            row.values.resize(std::size_t(pager_.fieldCount()));
            row.assigned.resize(std::size_t(pager_.fieldCount()));
        }
        try {
            batch.rowids.push_back(insertRow(row, row.assigned));
        } catch (const sqlite::Error& e) {
            if (!refusesRow(e.code()))
                throw;
            requireTransaction();
            // The row goes in without the fields the table refuses.
            std::vector<std::pair<std::size_t, QString>> leftOut;
            if (const auto rowid = insertLeavingOut(row, row.assigned, e.message(), leftOut)) {
                batch.rowids.push_back(*rowid);
                for (const auto& [field, reason] : leftOut) {
                    const QString name = pager_.fieldNames().at(int(field));
                    if (reportedFields_.insert(name).second)
                        done.refusedFields.emplace_back(name, reason);
                }
            } else {
                batch.refused.push_back(r);
                done.rowRefusal = e.message();
            }
        }
    }
}

void RecordWriter::settle(Batch& batch, CommitOutcome& done)
{
    if (commitObserver_) {
        std::size_t skip = 0;
        for (std::size_t r = 0; r < batch.size; ++r) {
            if (skip < batch.refused.size() && batch.refused[skip] == r)
                ++skip;
            else
                commitObserver_(rowOf(batch, r).values);
        }
    }
    bool rescueDone = false;
    if (batch.fromRescue) {
        Rescue& rescue = rescues_.front();
        rescue.added += std::int64_t(batch.rowids.size());
        if (batch.size > 0) {
            try {
                rescue.store.removeUpTo(batch.lastRescued);
            } catch (const StoreError&) {
                // The store's note keeps these rows from going in twice.
            }
        }
        // Emptied, or nothing left past the store's note of it.
        rescueDone = batch.size == 0 || rescue.store.count() == 0;
    } else {
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(batch.size));
    }
    done.first = pager_.rowCount();
    done.appended = std::int64_t(batch.rowids.size());
    for (std::int64_t rowid : batch.rowids)
        pager_.appended(rowid);
    pager_.restampAfterOwnChange();
    done.refusedRows = batch.refused.size();
    if (rescueDone)
        done.rescueAdded = finishRescue();
}

std::int64_t RecordWriter::waitingCount() const
{
    std::int64_t waiting = std::int64_t(pending_.size());
    for (const Rescue& rescue : rescues_)
        waiting += rescue.store.count();
    return waiting;
}

void RecordWriter::setRescueFolders(const QString& folder, const QString& fallback, const QString& storePath)
{
    rescueFolder_ = folder;
    rescueFallback_ = fallback;
    rescueStorePath_ = storePath;
}

void RecordWriter::addRescueStore(RescueStore store)
{
    // Before the rows this run has put in rescue stores of its own.
    auto at = std::find_if(rescues_.begin(), rescues_.end(), [](const Rescue& r) { return !r.earlierRun; });
    rescues_.insert(at, Rescue {std::move(store), true, 0});
}

RescueOutcome RecordWriter::rescueWaitingRows()
{
    if (pending_.empty())
        return {};
    // Straight from the queue: a copy of it would double the memory the
    // limit is there to bound.
    const RescueStore::RowSource rowAt = [this](std::size_t r, std::vector<QVariant>& values) {
        const NewRow& row = pending_[r];
        values.resize(row.values.size());
        for (std::size_t i = 1; i < row.values.size(); ++i) {
            if (i < row.assigned.size() && row.assigned[i])
                values[i] = row.values[i];
        }
    };
    // Rows put aside this run go after those put aside before, into the
    // same file while it takes them; one that no longer does keeps the rows
    // it has, and a new file takes these.
    QString appendFailure;
    if (!rescues_.empty() && !rescues_.back().earlierRun) {
        try {
            rescues_.back().store.append(pending_.size(), rowAt);
        } catch (const StoreError& e) {
            appendFailure
                = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(rescues_.back().store.path()), e.message());
        }
    }
    if (rescues_.empty() || rescues_.back().earlierRun || !appendFailure.isEmpty()) {
        try {
            const std::vector<RescueStore::Column> columns = db_.isOpen() && !pager_.table().isEmpty()
                ? RescueStore::columnsOf(db_, pager_.table())
                : std::vector<RescueStore::Column> {};
            rescues_.push_back(Rescue {
                RescueStore::create(rescueFolder_, rescueFallback_, rescueStorePath_, columns, pending_.size(), rowAt),
                false, 0});
        } catch (const StoreError& e) {
            return {RescueOutcome::Kind::Failed,
                    appendFailure.isEmpty() ? e.message() : appendFailure + QStringLiteral("; ") + e.message()};
        }
    }
    // A cleared deque keeps its blocks; a fresh one gives them back.
    std::deque<NewRow>().swap(pending_);
    return {RescueOutcome::Kind::Moved, {}};
}

RescueOutcome RecordWriter::spillIfTooMany()
{
    if (pending_.size() <= waitingLimit_ || pending_.size() < nextRescueAttempt_)
        return {};
    RescueOutcome spilled = rescueWaitingRows();
    if (spilled.kind == RescueOutcome::Kind::Failed) {
        // Not at every row while the folders take no file.
        nextRescueAttempt_ = pending_.size() + std::max<std::size_t>(1, waitingLimit_ / 10);
    } else {
        nextRescueAttempt_ = 0;
    }
    return spilled;
}

QStringList RecordWriter::rescuePaths() const
{
    QStringList paths;
    for (const Rescue& rescue : rescues_)
        paths << rescue.store.path();
    return paths;
}

std::int64_t RecordWriter::rescuedRowCount()
{
    std::map<QString, std::vector<std::pair<std::int64_t, std::int64_t>>> runsOf;
    std::int64_t unread = 0;
    for (Rescue& rescue : rescues_) {
        try {
            std::vector<std::pair<std::int64_t, std::int64_t>> runs = rescue.store.idRuns();
            auto& all = runsOf[rescue.store.uuid()];
            all.insert(all.end(), runs.begin(), runs.end());
        } catch (const StoreError&) {
            // Its ids cannot be read: its rows count as its own.
            unread += rescue.store.count();
        }
    }
    std::int64_t rows = unread;
    for (auto& [uuid, runs] : runsOf) {
        std::sort(runs.begin(), runs.end());
        std::int64_t end = 0; // past the last id counted
        for (const auto& [first, last] : runs) {
            const std::int64_t from = std::max(first, end);
            if (last >= from)
                rows += last - from + 1;
            end = std::max(end, last + 1);
        }
    }
    return rows;
}

void RecordWriter::abandonWaiting()
{
    for (Rescue& rescue : rescues_)
        rescue.store.close();
    rescues_.clear();
    pending_.clear();
}

std::int64_t RecordWriter::rescueMark(const QString& uuid)
{
    sqlite::Stmt exists(db_,
                        QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'rescued_stores'"));
    const bool there = exists.step();
    exists.reset();
    if (!there)
        return 0;
    sqlite::Stmt mark(db_, QStringLiteral("SELECT last_id FROM rescued_stores WHERE uuid = ?1"));
    mark.bind(1, QVariant(uuid));
    const std::int64_t last = mark.step() ? mark.columnInt64(0) : 0;
    mark.reset();
    return last;
}

void RecordWriter::markRescue(const QString& uuid, std::int64_t lastId)
{
    sqlite::Stmt(
        db_,
        QStringLiteral("CREATE TABLE IF NOT EXISTS rescued_stores (uuid TEXT PRIMARY KEY, last_id INTEGER NOT NULL)"))
        .step();
    sqlite::Stmt mark(db_,
                      QStringLiteral("INSERT INTO rescued_stores (uuid, last_id) VALUES (?1, ?2) "
                                     "ON CONFLICT (uuid) DO UPDATE SET last_id = excluded.last_id"));
    mark.bind(1, QVariant(uuid));
    mark.bind(2, lastId);
    mark.step();
    mark.reset();
}

void RecordWriter::markReceivedEarlier(bool earlier)
{
    // Within the commit's transaction: a rollback clears the mark too, so no
    // later commit's rows can be taken for rows received earlier.
    const QString table = sqlite::quoteIdentifier(QString::fromLatin1(record::kReceivedEarlierTable));
    if (earlier) {
        sqlite::Stmt(db_, QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS temp.%1 (flag)").arg(table)).step();
        sqlite::Stmt(db_, QStringLiteral("INSERT INTO temp.%1 (flag) VALUES (1)").arg(table)).step();
    } else {
        sqlite::Stmt(db_, QStringLiteral("DELETE FROM temp.%1").arg(table)).step();
    }
}

CommitOutcome::RescueAdded RecordWriter::finishRescue()
{
    Rescue rescue = std::move(rescues_.front());
    rescues_.pop_front();
    const QString path = rescue.store.path();
    rescue.store.removeFile();
    return {rescue.added, path, rescue.earlierRun};
}

} // namespace tarnwick
