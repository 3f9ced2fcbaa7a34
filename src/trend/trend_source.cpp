#include "trend/trend_source.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>

#include <QStringList>
#include <QVariant>

#include "record/record_layout.h"

namespace tarnwick::trend {

namespace {

// A reader waits this long for a writer that holds the log's index briefly
// (recovery, checkpoint) instead of failing.
constexpr const char* kBusyTimeoutSql = "PRAGMA busy_timeout = 5000";
// A pass in rowid order reads each page once: a cache of its own would only
// cost memory, for each of the parts read at once.
constexpr const char* kCacheSizeSql = "PRAGMA cache_size = -32";
constexpr int kRowsBetweenCancelChecks = 4096;

// The select below gives the rowid, then fields 1 to 6: a field's column is its number.
constexpr int kTimeColumn = record::FieldTime;
constexpr int kVerdictColumn = record::FieldResult;

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

QString errorOf(sqlite3* db) { return QString::fromUtf8(sqlite3_errmsg(db)); }

// As isFailVerdict: the text itself, never a blob that spells it.
Verdict verdictOf(sqlite3_stmt* s, int column)
{
    if (sqlite3_column_type(s, column) != SQLITE_TEXT)
        return Verdict::Other;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    const int size = sqlite3_column_bytes(s, column);
    const auto is = [&](const char* word) {
        return size == int(std::strlen(word)) && std::memcmp(text, word, std::size_t(size)) == 0;
    };
    if (is(record::kFail))
        return Verdict::Fail;
    if (is(record::kPass))
        return Verdict::Pass;
    return Verdict::Other;
}

bool exists(const QString& path)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

void TrendSource::readDefinition(const QString& path, sqlite::Db::Mode mode, QStringList* names, bool* hasRowid)
{
    try {
        db_ = sqlite::Db::open(path, mode);
        db_.exec(kBusyTimeoutSql);
        db_.exec(kCacheSizeSql);
    } catch (const sqlite::Error& e) {
        db_.close();
        throw TrendError(TrendError::Kind::CannotOpen, e.message());
    }
    try {
        sqlite::Stmt info(db_, QStringLiteral("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
        info.bind(1, QVariant(QString::fromLatin1(record::kTable)));
        while (info.step())
            *names << info.column(0).toString();
        sqlite::Stmt kind(db_, QStringLiteral("SELECT type, wr FROM pragma_table_list(?1) WHERE schema = 'main'"));
        kind.bind(1, QVariant(QString::fromLatin1(record::kTable)));
        if (kind.step())
            *hasRowid = kind.column(0).toString() != QLatin1String("view") && kind.columnInt64(1) == 0;
    } catch (const sqlite::Error& e) {
        db_.close();
        throw TrendError(TrendError::Kind::CannotRead, e.message());
    }
}

TrendSource::TrendSource(const QString& path)
{
    QStringList names;
    bool hasRowid = false;
    try {
        readDefinition(path, sqlite::Db::Mode::ReadOnly, &names, &hasRowid);
    } catch (const TrendError& e) {
        // A read-only connection to a store in WAL mode needs the shared
        // memory file beside it, which only a folder one may write can
        // take. A writer keeps its log beside the store as long as it has
        // it open, so with none there no one writes, and the file is read
        // as one that does not change, as the export reads it.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) == 0 || !exists(path)
            || exists(path + QStringLiteral("-wal")) || exists(path + QStringLiteral("-journal")))
            throw;
        names.clear();
        try {
            readDefinition(path, sqlite::Db::Mode::ReadOnlyUnchanging, &names, &hasRowid);
        } catch (const TrendError&) {
            throw e;
        }
    }
    if (!record::hasEnoughFields(int(names.size())))
        throw TrendError(TrendError::Kind::NoTable, QString());
    if (!hasRowid)
        throw TrendError(TrendError::Kind::NoRowOrder, QString());
    // A field of the table may take any of the rowid's names for itself.
    QString rowid;
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
        if (!names.contains(QLatin1String(candidate), Qt::CaseInsensitive)) {
            rowid = QLatin1String(candidate);
            break;
        }
    }
    if (rowid.isEmpty())
        throw TrendError(TrendError::Kind::NoRowOrder, QString());
    QStringList fields {rowid};
    for (int f = record::kFirstRecordField; f < record::kFieldCount; ++f)
        fields << sqlite::quoteIdentifier(names.at(f));
    names_ = names.mid(record::kFirstRecordField, record::kRecordFieldCount);
    rowid_ = rowid;
    table_ = sqlite::quoteIdentifier(QString::fromLatin1(record::kTable));
    select_ = QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?1 AND %3 <= ?2 ORDER BY %3")
                  .arg(fields.join(QStringLiteral(", ")), table_, rowid);
}

std::int64_t TrendSource::lastRowid()
{
    try {
        sqlite::Stmt last(db_, QStringLiteral("SELECT max(%1) FROM %2").arg(rowid_, table_));
        return last.step() ? last.columnInt64(0) : 0;
    } catch (const sqlite::Error& e) {
        throw TrendError(TrendError::Kind::CannotRead, e.message());
    }
}

std::int64_t TrendSource::feed(TrendReducer& reducer, std::int64_t after, const std::function<bool()>& cancelled)
{
    return feed(reducer, after, std::numeric_limits<std::int64_t>::max(), cancelled);
}

QVariantList TrendSource::recordAt(std::int64_t rowid)
{
    QStringList fields;
    for (const QString& name : names_)
        fields << sqlite::quoteIdentifier(name);
    QVariantList record;
    try {
        sqlite::Stmt stmt(
            db_,
            QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?1").arg(fields.join(QStringLiteral(", ")), table_, rowid_));
        stmt.bind(1, rowid);
        if (!stmt.step())
            throw TrendError(TrendError::Kind::CannotRead, QString());
        for (int i = 0; i < int(names_.size()); ++i)
            record << stmt.column(i);
    } catch (const sqlite::Error& e) {
        throw TrendError(TrendError::Kind::CannotRead, e.message());
    }
    return record;
}

template <class Sink>
std::int64_t TrendSource::feedTo(Sink& sink, std::int64_t after, std::int64_t upTo,
                                 const std::function<bool()>& cancelled)
{
    sqlite3* db = db_.handle();
    sqlite3_stmt* raw = nullptr;
    const QByteArray sql = select_.toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
        throw TrendError(TrendError::Kind::CannotRead, errorOf(db));
    const Statement rows(raw);
    sqlite3_bind_int64(raw, 1, after);
    sqlite3_bind_int64(raw, 2, upTo);
    std::int64_t last = after;
    TrendRow row;
    QByteArray lastText; // row.time is always this text's
    for (int n = 1;; ++n) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            throw TrendError(TrendError::Kind::CannotRead, errorOf(db));
        row.rowid = sqlite3_column_int64(raw, 0);
        // The text SQLite gives for the field, as storedReceptionTime reads
        // it; at the line's rate a hundred rows and more share a second's text.
        const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(raw, kTimeColumn));
        const QByteArrayView text(time, time ? sqlite3_column_bytes(raw, kTimeColumn) : 0);
        if (!time) {
            row.time = std::nullopt;
            lastText.clear(); // an empty text holds no time either
        } else if (text != QByteArrayView(lastText)) {
            row.time = wallSecondsOf(text);
            lastText = text.toByteArray();
        }
        for (int i = 0; i < kPlottedCount; ++i)
            row.values[std::size_t(i)] = storedValue(raw, kPlottedFields[std::size_t(i)]);
        row.verdict = verdictOf(raw, kVerdictColumn);
        sink(row);
        last = row.rowid;
        if (n % kRowsBetweenCancelChecks == 0 && cancelled && cancelled())
            break;
    }
    return last;
}

std::int64_t TrendSource::feed(TrendReducer& reducer, std::int64_t after, std::int64_t upTo,
                               const std::function<bool()>& cancelled)
{
    // The reduction's pass is the hot one: its add is called directly.
    auto add = [&reducer](const TrendRow& row) { reducer.add(row); };
    return feedTo(add, after, upTo, cancelled);
}

std::int64_t TrendSource::feed(const std::function<void(const TrendRow&)>& sink, std::int64_t after, std::int64_t upTo,
                               const std::function<bool()>& cancelled)
{
    return feedTo(sink, after, upTo, cancelled);
}

int readParts(std::int64_t rowids, int threads)
{
    // Below this a part's thread and connection cost more than they save.
    constexpr std::int64_t kRowsAPart = 250000;
    return int(std::clamp<std::int64_t>(rowids / kRowsAPart, 1, std::max(1, threads)));
}

namespace {

// The parts of the rowids up to last, each into its reducer, read at once:
// the first on the caller's connection and thread, the others each on a
// connection and thread of its own. Throws the first part's error.
void readAtOnce(const QString& path, TrendSource& first, std::int64_t last, std::vector<TrendReducer>& reducers,
                const std::function<bool()>& cancelled)
{
    const int parts = int(reducers.size());
    const auto bound = [&](int part) { return part == parts ? last : last / parts * part; };
    std::vector<std::exception_ptr> errors {std::size_t(parts)};
    std::vector<std::thread> readers;
    for (int part = 1; part < parts; ++part) {
        readers.emplace_back([&, part] {
            try {
                TrendSource source(path);
                source.feed(reducers[std::size_t(part)], bound(part), bound(part + 1), cancelled);
            } catch (...) {
                errors[std::size_t(part)] = std::current_exception();
            }
        });
    }
    try {
        first.feed(reducers[0], 0, bound(1), cancelled);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    for (std::thread& t : readers)
        t.join();
    for (const std::exception_ptr& e : errors) {
        if (e)
            std::rethrow_exception(e);
    }
}

} // namespace

TrendReducer reduceStore(const QString& path, const TrendRange& range, int columns, int threads,
                         const std::function<bool()>& cancelled)
{
    TrendSource first(path);
    const std::int64_t last = first.lastRowid();
    const int parts = readParts(last, threads);
    if (parts == 1) {
        TrendReducer reducer(range, columns);
        first.feed(reducer, 0, last, cancelled);
        return reducer;
    }
    // Rows come in the order of time, but for a clock set back now and
    // then: each later part's rows take about its share of the time, and of
    // a whole grid, so each holds twice that and no more. The first part's
    // grid is whole: it absorbs the others.
    const std::size_t share = std::size_t(2 * std::max(1, columns)) * 2 / std::size_t(parts) + 2;
    for (const bool limited : {true, false}) {
        std::vector<TrendReducer> reducers(std::size_t(parts), TrendReducer(range, columns));
        std::atomic<std::uint64_t> failsSeen {0};
        for (std::size_t part = 0; part < reducers.size(); ++part) {
            reducers[part].shareFailCount(&failsSeen);
            if (limited && part > 0)
                reducers[part].limitGrid(share);
        }
        readAtOnce(path, first, last, reducers, cancelled);
        for (TrendReducer& reducer : reducers)
            reducer.shareFailCount(nullptr);
        for (int part = 1; part < parts; ++part)
            reducers[0].absorb(reducers[std::size_t(part)]);
        // Where a part's rows spanned far more than its share of the time
        // (a clock set wrong for a while), its grid, and so the merged one,
        // is coarser than one pass's: read again with whole grids.
        if (!limited || reducers[0].asOnePass() || (cancelled && cancelled()))
            return std::move(reducers[0]);
    }
    Q_UNREACHABLE();
}

double storedValue(sqlite3_stmt* s, int column)
{
    switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
        return double(sqlite3_column_int64(s, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(s, column);
    default:
        return kNoValue;
    }
}

} // namespace tarnwick::trend
