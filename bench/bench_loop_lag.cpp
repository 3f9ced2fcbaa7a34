// Event-loop lag: a 10 ms single-shot timer, re-armed each time it fires, in
// the window's own event loop; its lateness is how long the loop could not
// get to it. Measured idle (for reference), while frames arrive at 10 times
// the line rate, and around a click on the delete button with a table of a
// million rows while frames keep arriving at line rate.

#include <cstdio>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTimer>

#include "store/record_store.h"
#include "ui/tarnwick.h"

#include "bench_util.h"
#include "window_controls.h"
#include "window_rig.h"

using namespace bench;

namespace {

// Each timeout compares the clock with due_ and then arms the timer anew, so a long stall leaves
// one large sample instead of a run of missed ones. Armed at 0 ms, the timer is due at 10; if the
// loop is held until 95, the sample is 85 and the next due time is about 105.
class LagProbe : public QObject {
public:
    LagProbe()
    {
        timer_.setSingleShot(true);
        // Qt's default coarse timers may be off by about 5 % of the interval, which would show up
        // here as lateness the loop did not cause.
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const auto now = Clock::now();
            // The sample is taken before arm() overwrites due_. A timeout that comes slightly
            // early counts as 0, not as negative lateness.
            if (recording_)
                lateness_.push_back(std::max(0.0, msBetween(due_, now)));
            arm();
        });
    }
    void start() { arm(); }
    // This gates only the storing of samples; the timer runs on between phases. take() empties the
    // list, so that each phase is summarized from its own samples.
    void record(bool on) { recording_ = on; }
    std::vector<double> take() { return std::exchange(lateness_, {}); }

private:
    void arm()
    {
        due_ = Clock::now() + std::chrono::milliseconds(10);
        timer_.start(10);
    }
    QTimer timer_;
    Clock::time_point due_;
    bool recording_ = false;
    std::vector<double> lateness_;
};

} // namespace

int main(int argc, char** argv)
{
    // This has to precede QApplication, because Qt picks its platform plugin while that object is
    // constructed.
    useOffscreenUnlessSet();
    const Options options(argc, argv, {"seconds", "rows", "dir"});
    QApplication app(argc, argv);
    const double seconds = options.number("seconds", 15);
    const auto rows = std::int64_t(options.number("rows", 1000000));
    const QString base = workBase(options);

    heading(QStringLiteral("event-loop lag: 10 ms timer, table of %1 rows, store in %2").arg(rows).arg(base));
    line(machineLine());
    const QString source = templateStore(base, rows);
    const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-loop-lag"));
    // The run adds rows and then deletes them all, so it works on a copy and leaves the source
    // store as it was.
    copyStore(source, tarnwick::storePath(dir));

    const double fast = 10 * kLineRate;
    const auto fastFrames = std::uint64_t(seconds * fast);
    const double deleteSeconds = 3;
    const auto slowFrames = std::uint64_t(deleteSeconds * kLineRate);
    Pty pty;
    // One rig serves both loaded phases, so it is given the sum of their frames.
    WindowRig rig(dir, pty.slavePath(), fastFrames + slowFrames);
    if (!rig.portOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    LagProbe probe;
    probe.start();
    // The first paints of a new window are start-up, not the steady state.
    rig.spin(0.5);

    probe.record(true);
    rig.spin(2);
    probe.record(false);
    const Summary idle = summarize(probe.take());
    line(QStringLiteral("idle:                 %1").arg(describe(idle)));

    FrameWriter writer(pty.masterFd(), fastFrames, fast);
    probe.record(true);
    writer.start();
    // Waiting in slices of half a second lets the loop look at the writer again between them.
    while (!writer.finished())
        rig.waitForRows(fastFrames, 0.5);
    // After the last frame is written, rows still on their way get up to five more seconds, and
    // their handling is still recorded.
    rig.waitForRows(fastFrames, 5);
    probe.record(false);
    writer.join();
    const Summary ingest = summarize(probe.take());
    line(QStringLiteral("ingest at %1 frames/s: %2 (%3 frames, %4 committed, %5 written late)")
             .arg(fast, 0, 'f', 1)
             .arg(describe(ingest))
             .arg(fastFrames)
             .arg(rig.committed())
             .arg(writer.lateFrames()));

    // Read before the click, so this count includes what the ingest phase added to the table.
    const std::int64_t tableRows = tarnwick::test::recordStore(rig.window())->rowCount();
    FrameWriter slow(pty.masterFd(), slowFrames, kLineRate, fastFrames);
    Clock::time_point clicked;
    Clock::time_point deleted;
    // The click falls one second into a three-second stream, so frames arrive before and after it.
    // The lambda runs in the window's own thread during the spin below, so the time click() holds
    // the loop shows up as lateness in the probe. Both time points are captured by reference and
    // outlive that spin.
    QTimer::singleShot(1000, &rig, [&] {
        // From the answer to the question: the delete itself.
        QAbstractButton* confirm = clickDelete(rig.window());
        clicked = Clock::now();
        if (confirm)
            confirm->click();
        deleted = Clock::now();
    });
    probe.record(true);
    slow.start();
    // The extra half second leaves room for the last frames after the writer's three seconds.
    rig.spin(deleteSeconds + 0.5);
    probe.record(false);
    slow.join();
    const Summary del = summarize(probe.take());
    line(QStringLiteral("delete-all of %1 rows while frames arrive at line rate: %2; the click took %3 ms; rows now %4")
             .arg(tableRows)
             .arg(describe(del))
             .arg(msBetween(clicked, deleted), 0, 'f', 1)
             .arg(tarnwick::test::recordStore(rig.window())->rowCount()));
    // The idle phase is left out of the verdict. With maxima of 12 ms and 85 ms the worst is 85
    // and passes, while exactly 100 is a miss; the exit code is 0 either way.
    const double worst = std::max(ingest.max, del.max);
    line(QStringLiteral("RESULT event-loop lag: ingest at 10x p99.9 %1 ms max %2 ms; delete-all p99.9 %3 ms max %4 ms; "
                        "max target < 100 ms: %5")
             .arg(ingest.p999, 0, 'f', 2)
             .arg(ingest.max, 0, 'f', 2)
             .arg(del.p999, 0, 'f', 2)
             .arg(del.max, 0, 'f', 2)
             .arg(worst < 100 ? QStringLiteral("PASS") : QStringLiteral("MISS")));
    return 0;
}
