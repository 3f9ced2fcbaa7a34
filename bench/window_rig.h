#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>

#include "bench_util.h"

class QAbstractButton;
class QEventLoop;

namespace tarnwick {
class Tarnwick;
}

namespace bench {

// The program's own window, started the way the program starts it ("Com 1"
// on the given device, the store in programDirectory), with a stopwatch on
// the receive path: the moment each row is committed (the record set's
// rowsAppended, after its COMMIT returned) and the moment it is in the grid's
// model and readable there.
class WindowRig : public QObject {
    Q_OBJECT
public:
    WindowRig(const QString& programDirectory, const QString& device, std::uint64_t expectedFrames, bool show = true);
    ~WindowRig() override;

    tarnwick::Tarnwick& window() { return *window_; }
    bool portOpen() const;
    // Rows in the table when start-up was done; frame k becomes row base + k.
    std::int64_t baseRows() const { return base_; }

    std::uint64_t committed() const { return committed_; }
    const std::vector<Clock::time_point>& commitTimes() const { return commitTimes_; }
    const std::vector<Clock::time_point>& modelTimes() const { return modelTimes_; }
    std::uint64_t commits() const { return commits_; }

    // Runs the event loop until `frames` rows are committed or the time is up.
    bool waitForRows(std::uint64_t frames, double timeoutSeconds);
    // Runs the event loop for a while.
    void spin(double seconds);

    std::uint64_t framesRejected() const;

private:
    void onAppended(std::int64_t first, std::int64_t count);
    void onModelRows(int first, int last);

    std::unique_ptr<tarnwick::Tarnwick> window_;
    std::int64_t base_ = 0;
    std::uint64_t committed_ = 0;
    std::uint64_t commits_ = 0;
    std::uint64_t waitingFor_ = 0;
    QEventLoop* loop_ = nullptr;
    std::vector<Clock::time_point> commitTimes_;
    std::vector<Clock::time_point> modelTimes_;
};

// Clicks the delete button; the question it opens is answered by the
// returned button, which the caller clicks (null if no question came).
QAbstractButton* clickDelete(tarnwick::Tarnwick& window);

struct IngestResult {
    std::uint64_t frames = 0; // committed
    double seconds = 0; // first byte written to last row committed
    double rate = 0; // frames per second
    std::uint64_t commits = 0; // transactions it took
    bool complete = false;
};

// Writes `frames` frames to the terminal as fast as it takes them and runs
// the window's event loop until every one is a committed row.
IngestResult ingestFlatOut(WindowRig& rig, Pty& pty, std::uint64_t frames, double timeoutSeconds);

} // namespace bench
