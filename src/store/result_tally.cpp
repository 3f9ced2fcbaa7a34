#include "store/result_tally.h"

#include <algorithm>

#include <sqlite3.h>

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "db/sqlite_db.h"
#include "record/record_layout.h"
#include "store/record_store.h"

namespace tarnwick {

namespace {

constexpr int kRetryMs = 1000;

int stopWhenCancelled(void* cancel) { return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0; }

} // namespace

ResultCounts countResults(const QString& databasePath, const QString& table, const QString& field,
                          const std::atomic<bool>* cancel)
{
    sqlite::Db db = sqlite::Db::open(databasePath, sqlite::Db::Mode::ReadOnly);
    // Off the window's thread: waiting out a writer's moment is fine here.
    sqlite3_busy_timeout(db.handle(), 5000);
    if (cancel)
        sqlite3_progress_handler(db.handle(), 10000, stopWhenCancelled, const_cast<std::atomic<bool>*>(cancel));
    // One statement is one snapshot: the row count and the verdicts agree.
    sqlite::Stmt count(db,
                       QStringLiteral("SELECT count(*), coalesce(sum(%1 = ?1), 0), coalesce(sum(%1 = ?2), 0) FROM %2")
                           .arg(sqlite::quoteIdentifier(field), sqlite::quoteIdentifier(table)));
    count.bind(1, QVariant(QLatin1String(record::kPass)));
    count.bind(2, QVariant(QLatin1String(record::kFail)));
    ResultCounts counts;
    if (count.step()) {
        counts.rows = count.columnInt64(0);
        counts.pass = count.columnInt64(1);
        counts.fail = count.columnInt64(2);
    }
    count.reset();
    return counts;
}

ResultTally::ResultTally(RecordStore& store, int resultField, QObject* parent)
    : QObject(parent), store_(&store), field_(resultField)
{
    store_->setCommitObserver([this](const std::vector<QVariant>& values) { onCommitted(values); });
    connect(store_, &RecordStore::resetDone, this, &ResultTally::scheduleCount);
    // Once a commit, not once a row: its rows were all counted before this.
    connect(store_, &RecordStore::rowsAppended, this, [this] {
        if (known_ && !counting_)
            emit changed();
    });
    if (store_->isOpen())
        scheduleCount();
}

ResultTally::~ResultTally()
{
    if (store_)
        store_->setCommitObserver({});
    if (thread_) {
        cancel_.store(true);
        thread_->wait();
        delete thread_;
    }
}

std::optional<ResultCounts> ResultTally::counts() const
{
    if (!known_ || counting_)
        return std::nullopt;
    return counts_;
}

ResultTally::Verdict ResultTally::verdictOf(const QVariant& value)
{
    if (value.typeId() != QMetaType::QString)
        return Other;
    const QString text = value.toString();
    return text == QLatin1String(record::kPass) ? Pass : text == QLatin1String(record::kFail) ? Fail : Other;
}

void ResultTally::add(ResultCounts& counts, Verdict verdict) const
{
    ++counts.rows;
    if (verdict == Pass)
        ++counts.pass;
    else if (verdict == Fail)
        ++counts.fail;
}

void ResultTally::onCommitted(const std::vector<QVariant>& values)
{
    const Verdict verdict = std::size_t(field_) < values.size() ? verdictOf(values[std::size_t(field_)]) : Other;
    if (counting_) {
        since_.push_back(verdict);
        return;
    }
    if (known_)
        add(counts_, verdict);
}

void ResultTally::scheduleCount()
{
    // The table was read anew: what was counted may be gone. Resets that
    // follow each other in one turn (a reopen) get one count.
    known_ = false;
    emit changed();
    if (queued_)
        return;
    queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            queued_ = false;
            startCount();
        },
        Qt::QueuedConnection);
}

void ResultTally::startCount()
{
    if (thread_) {
        // The running count may predate the re-read; it is dropped and
        // counted again when it ends.
        again_ = true;
        cancel_.store(true);
        return;
    }
    counting_ = false;
    known_ = false;
    since_.clear();
    if (!store_ || !store_->isOpen() || field_ >= store_->fieldCount()) {
        emit changed();
        return;
    }
    const QString path = store_->path();
    const QString table = store_->table();
    const QString field = store_->fieldNames().at(field_);
    rowsAtStart_ = store_->rowCount();
    counting_ = true;
    cancel_.store(false);
    workerCounts_.reset();
    thread_ = QThread::create([this, path, table, field] {
        try {
            workerCounts_ = countResults(path, table, field, &cancel_);
        } catch (const sqlite::Error&) {
            workerCounts_.reset();
        }
    });
    thread_->setObjectName(QStringLiteral("result count"));
    connect(thread_, &QThread::finished, this, &ResultTally::onCounted, Qt::QueuedConnection);
    thread_->start();
}

void ResultTally::onCounted()
{
    if (!thread_)
        return;
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    counting_ = false;
    if (again_) {
        again_ = false;
        startCount();
        return;
    }
    if (!workerCounts_) {
        // Unreadable for the moment (another program's lock, say): counted
        // again shortly, unless a re-read of the table does it first.
        known_ = false;
        since_.clear();
        emit changed();
        if (!cancel_.load())
            QTimer::singleShot(kRetryMs, this, [this] {
                if (!known_ && !thread_ && !queued_)
                    startCount();
            });
        return;
    }
    // The snapshot may already hold the first of the rows committed since
    // the count began; the rest are added here.
    counts_ = *workerCounts_;
    const std::int64_t seen = std::clamp<std::int64_t>(counts_.rows - rowsAtStart_, 0, std::int64_t(since_.size()));
    for (auto it = since_.begin() + seen; it != since_.end(); ++it)
        add(counts_, *it);
    since_.clear();
    known_ = true;
    emit changed();
}

} // namespace tarnwick
