// Latency at line rate: from the moment a frame's last byte is handed to the
// pseudo-terminal to its row being committed (the record set's COMMIT has
// returned), and to its row being in the grid's model and readable there.

#include <algorithm>
#include <cstdio>
#include <memory>

#include <QApplication>

#include "bench_util.h"
#include "event_trace.h"
#include "window_rig.h"

using namespace bench;

// Runs the writer beside the window's event loop, then compares the two sets of time stamps by
// frame index. Everything is measured first and evaluated afterwards, so the statistics do not
// disturb the frames being timed. The exit code is 0 even on a MISS; only a port that does not
// open gives 1.
int main(int argc, char** argv)
{
    // Has to come before QApplication, which picks its platform plugin when it is constructed.
    useOffscreenUnlessSet();
    const Options options(argc, argv, {"frames", "rate", "dir", "hidden", "explain"});
    QApplication app(argc, argv);
    const auto frames = std::uint64_t(options.number("frames", 3000));
    const double rate = options.number("rate", kLineRate);
    const QString dir = freshDirectory(workBase(options), QStringLiteral("tarnwick-bench-latency"));

    heading(QStringLiteral("latency: %1 frames at %2 frames/s (%3 s), store in %4")
                .arg(frames)
                .arg(rate, 0, 'f', 2)
                .arg(double(frames) / rate, 0, 'f', 1)
                .arg(dir));
    line(machineLine());

    Pty pty;
    WindowRig rig(dir, pty.slavePath(), frames, !options.has(QStringLiteral("hidden")));
    if (!rig.portOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    // The first paints of a new window are start-up, not the steady state.
    rig.spin(0.5);
    // --explain=N: what the event loop was doing while the N slowest frames waited.
    const int explain = int(options.number("explain", 0));
    std::unique_ptr<EventTrace> trace;
    // Created only after the first paints, so start-up events are not in it. Without --explain the
    // pointer stays null and the last block is skipped.
    if (explain > 0)
        trace = std::make_unique<EventTrace>();
    FrameWriter writer(pty.masterFd(), frames, rate);
    writer.start();
    // Waits in slices of half a second, so the end of the writer is noticed even if some rows
    // never arrive. The wait after the loop then allows 10 s for the last rows.
    while (!writer.finished())
        rig.waitForRows(frames, 0.5);
    const bool complete = rig.waitForRows(frames, 10);
    writer.join();

    std::vector<double> toCommit;
    std::vector<double> toModel;
    // The smaller of the two counts, so that index k is valid in both lists when rows are missing.
    const std::uint64_t n = std::min<std::uint64_t>(writer.written(), rig.committed());
    for (std::uint64_t k = 0; k < n; ++k) {
        toCommit.push_back(msBetween(writer.writeTimes()[k], rig.commitTimes()[k]));
        // A default time_point marks a row that never reached the model. It is left out here, so
        // toModel can be shorter than toCommit and its indices are not frame numbers.
        if (rig.modelTimes()[k] != Clock::time_point())
            toModel.push_back(msBetween(writer.writeTimes()[k], rig.modelTimes()[k]));
    }
    const Summary commit = summarize(toCommit);
    const Summary model = summarize(toModel);
    line(QStringLiteral("frames written %1 (%2 later than their slot), rows committed %3 in %4 commits, rejected %5")
             .arg(writer.written())
             .arg(writer.lateFrames())
             .arg(rig.committed())
             .arg(rig.commits())
             .arg(rig.framesRejected()));
    line(QStringLiteral("last byte -> row committed: %1").arg(describe(commit)));
    line(QStringLiteral("last byte -> row in model:  %1").arg(describe(model)));
    // PASS also requires that all rows arrived: a run with missing rows is a MISS even with a p99
    // of 5 ms.
    line(QStringLiteral(
             "RESULT latency: to commit median %1 / p99 %2 / max %3 ms; to model median %4 / p99 %5 / max %6 ms; "
             "p99 to commit target < 20 ms: %7")
             .arg(commit.median, 0, 'f', 2)
             .arg(commit.p99, 0, 'f', 2)
             .arg(commit.max, 0, 'f', 2)
             .arg(model.median, 0, 'f', 2)
             .arg(model.p99, 0, 'f', 2)
             .arg(model.max, 0, 'f', 2)
             .arg(complete && commit.p99 < 20 ? QStringLiteral("PASS") : QStringLiteral("MISS")));
    if (trace) {
        std::vector<std::uint64_t> order(n);
        for (std::uint64_t k = 0; k < n; ++k)
            order[k] = k;
        // Sorts frame numbers by falling time to commit and leaves toCommit itself in frame order,
        // since it is still looked up by frame number below.
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return toCommit[a] > toCommit[b]; });
        Clock::time_point shownUntil;
        int shown = 0;
        for (std::uint64_t k : order) {
            if (shown == explain)
                break;
            if (writer.writeTimes()[k] < shownUntil)
                continue; // the same stall as one already shown
            ++shown;
            shownUntil = rig.commitTimes()[k];
            line(QStringLiteral("frame %1: %2 ms to commit; events that took >= 2 ms meanwhile:")
                     .arg(k)
                     .arg(toCommit[k], 0, 'f', 1));
            for (const QString& l : trace->slowEventsBetween(writer.writeTimes()[k], rig.commitTimes()[k], 2))
                line(l);
        }
    }
    return 0;
}
