#pragma once

#include <chrono>
#include <cstdint>

#include <QElapsedTimer>
#include <QObject>

class QTimer;

namespace tarnwick {

class RecordStore;

// Rows that have waited longer than a commit normally takes. On a healthy
// line a row waits only until the end of its turn of the event loop, so a
// count taken at any moment is now and then 1: told as it is, it flickers at
// the line's rate. Told only once the store has held some row for longer
// than the limit without a moment empty, it means something.
class WaitingRows : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultLimit {1000};

    explicit WaitingRows(RecordStore& store, std::chrono::milliseconds limit = kDefaultLimit,
                         QObject* parent = nullptr);

    // The rows waiting now, once some have waited longer than the limit; 0 before.
    std::int64_t shown() const;

signals:
    // shown() went from 0 to a count, or back.
    void changed();

private:
    void follow();

    RecordStore& store_;
    std::chrono::milliseconds limit_;
    QElapsedTimer since_; // invalid while the store holds no row
    QTimer* due_ = nullptr;
    bool wasShown_ = false;
};

} // namespace tarnwick
