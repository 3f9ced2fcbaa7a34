#include "trend/nearest_record.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <sqlite3.h>

#include <QFile>

#include "db/sqlite_db.h"
#include "record/record_layout.h"
#include "trend/trend_source.h"

namespace tarnwick::trend {

namespace {

constexpr int kRowsBetweenCancelChecks = 4096;
constexpr std::array<int, kPlottedCount> kPlottedFields {record::FieldReading0, record::FieldReading1,
                                                         record::FieldReading2, record::FieldReading4};

// Pixels between the pointer and a record drawn at second t with value v.
double distance(const PlotPoint& p, double t, double v)
{
    return std::hypot((t - p.time) * p.pixelsPerSecond, (v - p.value) * p.pixelsPerValue);
}

// How far the pointer is from the nearest point of [low, high], 0 within it.
double gap(double at, double low, double high) { return at < low ? low - at : (at > high ? at - high : 0.0); }

struct Store {
    sqlite::Db db;
    QStringList names; // fields 1 to 6
    QString rowid;
    QString table;
};

bool exists(const QString& path) { return QFile::exists(path); }

Store openStore(const QString& path)
{
    Store s;
    auto open = [&](sqlite::Db::Mode mode) {
        s.db = sqlite::Db::open(path, mode);
        s.db.exec("PRAGMA busy_timeout = 5000");
    };
    QStringList all;
    try {
        try {
            open(sqlite::Db::Mode::ReadOnly);
        } catch (const sqlite::Error&) {
            // As TrendSource reads a store in a folder it may not write:
            // with no log beside it no one writes, and it does not change.
            if (!exists(path) || exists(path + QStringLiteral("-wal")) || exists(path + QStringLiteral("-journal")))
                throw;
            open(sqlite::Db::Mode::ReadOnlyUnchanging);
        }
    } catch (const sqlite::Error& e) {
        throw TrendError(TrendError::Kind::CannotOpen, e.message());
    }
    try {
        sqlite::Stmt info(s.db, QStringLiteral("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
        info.bind(1, QVariant(QString::fromLatin1(record::kTable)));
        while (info.step())
            all << info.column(0).toString();
    } catch (const sqlite::Error& e) {
        throw TrendError(TrendError::Kind::CannotRead, e.message());
    }
    if (!record::hasEnoughFields(int(all.size())))
        throw TrendError(TrendError::Kind::NoTable, QString());
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
        if (!all.contains(QLatin1String(candidate), Qt::CaseInsensitive)) {
            s.rowid = QLatin1String(candidate);
            break;
        }
    }
    if (s.rowid.isEmpty())
        throw TrendError(TrendError::Kind::NoRowOrder, QString());
    s.names = all.mid(record::kFirstRecordField, record::kRecordFieldCount);
    s.table = sqlite::quoteIdentifier(QString::fromLatin1(record::kTable));
    return s;
}

struct Best {
    std::int64_t rowid = 0;
    double distance = std::numeric_limits<double>::infinity();
    bool any = false;
};

// Reads the rows of rowids [first, last] and keeps in best the nearest one
// that wanted() takes; returns how many it took.
std::uint64_t scan(Store& s, const TrendResult& r, const PlotPoint& p, std::int64_t first, std::int64_t last,
                   double reach, const std::function<bool(WallSeconds)>& wanted, Best& best,
                   const std::function<bool()>& cancelled)
{
    const QString sql = QStringLiteral("SELECT %1, %2, %3 FROM %4 WHERE %1 BETWEEN ?1 AND ?2 ORDER BY %1")
                            .arg(s.rowid, sqlite::quoteIdentifier(s.names.at(0)),
                                 sqlite::quoteIdentifier(
                                     s.names.at(kPlottedFields[std::size_t(p.plotted)] - record::kFirstRecordField)),
                                 s.table);
    // The rows are many and only three fields of each are needed: read
    // them as SQLite gives them, not as variants.
    sqlite3* db = s.db.handle();
    sqlite3_stmt* raw = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &raw, nullptr) != SQLITE_OK)
        throw TrendError(TrendError::Kind::CannotRead, QString::fromUtf8(sqlite3_errmsg(db)));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> rows(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, first);
    sqlite3_bind_int64(raw, 2, last);
    std::uint64_t taken = 0;
    QByteArray lastText;
    std::optional<WallSeconds> lastTime;
    for (int n = 1;; ++n) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            throw TrendError(TrendError::Kind::CannotRead, QString::fromUtf8(sqlite3_errmsg(db)));
        if (n % kRowsBetweenCancelChecks == 0 && cancelled && cancelled())
            return taken;
        const auto* time = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        if (!time)
            continue;
        const QByteArrayView view(time, sqlite3_column_bytes(raw, 1));
        if (view != QByteArrayView(lastText)) {
            lastText = view.toByteArray();
            lastTime = wallSecondsOf(view);
        }
        if (!lastTime || !r.range.contains(*lastTime) || !wanted(*lastTime))
            continue;
        const double v = storedValue(raw, 2);
        if (std::isnan(v))
            continue;
        ++taken;
        const std::int64_t rowid = sqlite3_column_int64(raw, 0);
        const double d = distance(p, double(*lastTime), v);
        if (d <= reach && (d < best.distance || (d == best.distance && rowid < best.rowid))) {
            best.any = true;
            best.distance = d;
            best.rowid = rowid;
        }
    }
    return taken;
}

FoundRecord recordAt(Store& s, std::int64_t rowid)
{
    QStringList fields;
    for (const QString& name : s.names)
        fields << sqlite::quoteIdentifier(name);
    FoundRecord found;
    found.rowid = rowid;
    found.names = s.names;
    try {
        sqlite::Stmt stmt(
            s.db,
            QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?1").arg(fields.join(QStringLiteral(", ")), s.table, s.rowid));
        stmt.bind(1, rowid);
        if (!stmt.step())
            throw TrendError(TrendError::Kind::CannotRead, QString());
        for (int i = 0; i < int(s.names.size()); ++i)
            found.fields << stmt.column(i);
    } catch (const sqlite::Error& e) {
        throw TrendError(TrendError::Kind::CannotRead, e.message());
    }
    return found;
}

} // namespace

std::optional<FoundRecord> findNearestRecord(const QString& path, const TrendResult& r, const PlotPoint& p,
                                             const std::function<bool()>& cancelled)
{
    if (p.plotted < 0 || p.plotted >= kPlottedCount || r.buckets.empty())
        return std::nullopt;
    const auto i = std::size_t(p.plotted);

    // The real records the reduction names bound how far the nearest can be.
    double reach = p.reach;
    for (const TrendBucket& b : r.buckets) {
        const ReadingExtent& e = b.readings[i];
        if (e.count == 0)
            continue;
        reach = std::min({reach, distance(p, double(e.firstTime), e.first), distance(p, double(e.lastTime), e.last)});
    }
    for (const FailMark& m : r.marks) {
        if (!std::isnan(m.values[i]))
            reach = std::min(reach, distance(p, double(m.time), m.values[i]));
    }

    // The buckets that could hold a record as near, by their stretch of
    // seconds and of values, and the rowids their named records span.
    std::vector<bool> candidate(r.buckets.size(), false);
    std::uint64_t expected = 0;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::size_t b = 0; b < r.buckets.size(); ++b) {
        const ReadingExtent& e = r.buckets[b].readings[i];
        if (e.count == 0)
            continue;
        const double start = double(r.origin + WallSeconds(b) * r.width);
        const double end = start + double(r.width - 1); // times are whole seconds
        const double least
            = std::hypot(gap(p.time, start, end) * p.pixelsPerSecond, gap(p.value, e.min, e.max) * p.pixelsPerValue);
        if (least > reach)
            continue;
        candidate[b] = true;
        expected += e.count;
        first = std::min({first, e.firstRowid, e.lastRowid});
        last = std::max({last, e.firstRowid, e.lastRowid});
    }
    if (expected == 0)
        return std::nullopt;

    Store s = openStore(path);
    const auto inCandidate = [&](WallSeconds t) {
        const WallSeconds at = t - r.origin;
        if (at < 0)
            return false;
        const auto b = std::size_t(at / r.width);
        return b < candidate.size() && candidate[b];
    };
    Best best;
    const std::uint64_t taken = scan(s, r, p, first, last, reach, inCandidate, best, cancelled);
    if (cancelled && cancelled())
        return std::nullopt;
    if (taken != expected) {
        // Some of those buckets' rows lie outside the rowids read (the clock
        // went back, or rows that give this reading no number): every row.
        best = {};
        scan(s, r, p, std::numeric_limits<std::int64_t>::min(), r.lastRowid, reach, inCandidate, best, cancelled);
        if (cancelled && cancelled())
            return std::nullopt;
    }
    if (!best.any)
        return std::nullopt;
    return recordAt(s, best.rowid);
}

class RecordFinderWorker : public QObject {
public:
    explicit RecordFinderWorker(RecordFinder* finder) : finder_(finder) { }

    void find(std::uint64_t generation, const QString& path, const std::shared_ptr<const TrendResult>& result,
              const PlotPoint& point)
    {
        const auto stale = [this, generation] { return finder_->generation_.load() != generation; };
        if (stale())
            return;
        RecordFinder* finder = finder_;
        auto answer = [finder, generation](auto emitIt) {
            QMetaObject::invokeMethod(
                finder,
                [finder, generation, emitIt] {
                    if (finder->generation_.load() == generation)
                        emitIt(finder);
                },
                Qt::QueuedConnection);
        };
        try {
            const std::optional<FoundRecord> found = findNearestRecord(path, *result, point, stale);
            if (stale())
                return;
            if (found)
                answer([record = *found](RecordFinder* f) { emit f->found(record); });
            else
                answer([](RecordFinder* f) { emit f->nothingNear(); });
        } catch (const TrendError& e) {
            answer([reason = e.reason()](RecordFinder* f) { emit f->failed(reason); });
        }
    }

private:
    RecordFinder* finder_;
};

RecordFinder::RecordFinder(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<FoundRecord>();
    worker_ = new RecordFinderWorker(this);
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.setObjectName(QStringLiteral("trend record finder"));
    thread_.start(QThread::LowPriority);
}

RecordFinder::~RecordFinder()
{
    ++generation_;
    thread_.quit();
    thread_.wait();
}

void RecordFinder::find(const QString& path, std::shared_ptr<const TrendResult> result, const PlotPoint& point)
{
    const std::uint64_t generation = ++generation_;
    if (!result)
        return;
    QMetaObject::invokeMethod(
        worker_,
        [w = worker_, generation, path, result = std::move(result), point] {
            w->find(generation, path, result, point);
        },
        Qt::QueuedConnection);
}

void RecordFinder::cancel() { ++generation_; }

} // namespace tarnwick::trend
