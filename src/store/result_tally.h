#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QThread;

namespace tarnwick {

class RecordStore;

struct ResultCounts {
    std::int64_t rows = 0; // every row counted, whatever its verdict
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    bool operator==(const ResultCounts&) const = default;
};

// Counts the verdicts of the field at `field` of `table` in one pass over the
// table (no sort, no index needed) on a read-only connection of its own, in
// one snapshot. Stops with sqlite::Error when *cancel turns true; throws
// sqlite::Error with SQLite's reason.
ResultCounts countResults(const QString& databasePath, const QString& table, const QString& field,
                          const std::atomic<bool>* cancel = nullptr);

// The table's PASS and FAIL counts, for the yield the window shows. Counted
// off the window's thread whenever the store has read the table anew
// (start-up, a delete, a re-read), and kept up from the rows the store
// commits in between, so a row costs a comparison whatever the table's size.
// The rows committed while a count runs are matched against the count's
// snapshot, so the figures are exact once it is in.
class ResultTally : public QObject {
    Q_OBJECT
public:
    ResultTally(RecordStore& store, int resultField, QObject* parent = nullptr);
    // A count still running is stopped and its thread joined.
    ~ResultTally() override;

    // Empty while counting, and while the table is not open or cannot be counted.
    std::optional<ResultCounts> counts() const;
    bool isCounting() const { return counting_; }

signals:
    void changed();

private:
    enum Verdict : std::uint8_t {
        Other,
        Pass,
        Fail
    };
    static Verdict verdictOf(const QVariant& value);
    void add(ResultCounts& counts, Verdict verdict) const;
    void scheduleCount();
    void startCount();
    void onCounted();
    void onCommitted(const std::vector<QVariant>& values);

    QPointer<RecordStore> store_;
    int field_;

    bool known_ = false;
    ResultCounts counts_;
    bool queued_ = false;
    bool counting_ = false;
    bool again_ = false;
    std::int64_t rowsAtStart_ = 0;
    std::vector<Verdict> since_; // rows committed since the count began

    QThread* thread_ = nullptr;
    std::atomic<bool> cancel_ {false};
    std::optional<ResultCounts> workerCounts_; // written by the worker, read once its thread ended
};

} // namespace tarnwick
