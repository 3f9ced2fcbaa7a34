// Slow disk: every fsync and fdatasync takes 25 ms longer (the preloaded
// slow_sync shim). Frames arrive at line rate for 30 s; every frame must
// become a row, and the last frame's row must be committed soon after it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <QApplication>
#include <QDir>

#include "store/record_store.h"

#include "bench_util.h"
#include "window_rig.h"

using namespace bench;

namespace {

using CallsFn = unsigned long (*)();
using SecondsFn = double (*)();

// Returns null when no loaded library exports the name, which is how ensureShim tells whether the
// shim is present.
template <typename Fn> Fn shimFunction(const char* name)
{
    void* symbol = ::dlsym(RTLD_DEFAULT, name);
    Fn fn = nullptr;
    // dlsym gives an object pointer, so its bits are copied into the function pointer instead of
    // being cast.
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

// Starts this program again with the shim preloaded, unless it already is.
void ensureShim(char** argv, const QString& syncMs)
{
    // Returning here ends the restart: the program started by execv finds the symbol and carries
    // on, so main can call the shim's functions without testing for null.
    if (shimFunction<CallsFn>("slow_sync_calls"))
        return;
    std::string preload = SLOW_SYNC_LIBRARY;
    // An inherited preload list is kept behind the shim, separated by a colon. The loader reads
    // LD_PRELOAD only at program start, hence the execv below.
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // With no --sync-ms, any SLOW_SYNC_MS already in the environment stays in force.
    if (!syncMs.isEmpty())
        ::setenv("SLOW_SYNC_MS", syncMs.toLocal8Bit().constData(), 1);
    ::execv("/proc/self/exe", argv);
    // Reached only if execv fails, since a successful call does not return.
    std::perror("cannot start again with the slow-sync shim");
    std::exit(1);
}

// Times a single fdatasync on a throwaway file in the store's directory, so the figure is for the
// same file system. Returns -1 if the file cannot be created.
double oneSyncMs(const QString& directory)
{
    const QByteArray path = QDir(directory).absoluteFilePath(QStringLiteral("probe")).toLocal8Bit();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    (void)::write(fd, "x", 1);
    const auto t0 = Clock::now();
    ::fdatasync(fd);
    const double ms = msBetween(t0, Clock::now());
    ::close(fd);
    ::unlink(path.constData());
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options(argc, argv, {"seconds", "sync-ms", "rate", "dir"});
    // Comes before QApplication because execv discards the whole process and hands on argv as it
    // was given.
    ensureShim(argv, options.text(QStringLiteral("sync-ms")));
    useOffscreenUnlessSet();
    QApplication app(argc, argv);
    const double seconds = options.number("seconds", 30);
    const double rate = options.number("rate", kLineRate);
    // The product is cut to a whole number: 2.5 s at 3.3 frames/s is 8.25, so 8 frames.
    const auto frames = std::uint64_t(seconds * rate);
    const QString dir = freshDirectory(workBase(options), QStringLiteral("tarnwick-bench-slow-disk"));
    const CallsFn calls = shimFunction<CallsFn>("slow_sync_calls");
    const SecondsFn syncSeconds = shimFunction<SecondsFn>("slow_sync_seconds");

    heading(QStringLiteral("slow disk: %1 frames at %2 frames/s for %3 s, store in %4")
                .arg(frames)
                .arg(rate, 0, 'f', 2)
                .arg(seconds)
                .arg(dir));
    line(machineLine());
    line(QStringLiteral("one fdatasync through the shim: %1 ms").arg(oneSyncMs(dir), 0, 'f', 1));

    Pty pty;
    WindowRig rig(dir, pty.slavePath(), frames);
    if (!rig.portOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    // The first paints of a new window are start-up, not the steady state.
    rig.spin(0.5);
    // Baselines are taken after the probe sync and the window's start-up, so neither counts
    // towards the figures below.
    const unsigned long callsBefore = calls();
    const double syncBefore = syncSeconds();
    FrameWriter writer(pty.masterFd(), frames, rate);
    writer.start();
    // Until the writer is done, then for the rows still on their way.
    while (!writer.finished())
        rig.waitForRows(frames, 0.5);
    const bool complete = rig.waitForRows(frames, 10);
    // The writer's thread must have ended before its write times are read below.
    writer.join();

    // Frame k is paired with row k by position, so only the indexes that both sides have reached
    // are compared.
    const std::uint64_t n = std::min<std::uint64_t>(writer.written(), rig.committed());
    std::vector<double> lags;
    for (std::uint64_t k = 0; k < n; ++k)
        lags.push_back(msBetween(writer.writeTimes()[k], rig.commitTimes()[k]));
    // Stays at -1 unless every frame was both written and committed, and the verdict below rejects
    // negative values.
    const double lastLag = n == frames ? lags.back() : -1;
    // Counted through a separate connection to the file, as a check on the number the rig reports.
    const std::int64_t inFile = countRows(tarnwick::storePath(dir));
    const unsigned long syncs = calls() - callsBefore;

    line(QStringLiteral("frames written %1 (%2 later than their slot), rows committed %3, rows in the file %4, "
                        "rejected %5")
             .arg(writer.written())
             .arg(writer.lateFrames())
             .arg(rig.committed())
             .arg(inFile)
             .arg(rig.framesRejected()));
    line(QStringLiteral("syncs %1 (%2 a second, %3 s spent in them), commits %4, %5 rows a commit")
             .arg(syncs)
             .arg(double(syncs) / seconds, 0, 'f', 1)
             .arg(syncSeconds() - syncBefore, 0, 'f', 1)
             .arg(rig.commits())
             .arg(rig.commits() ? double(rig.committed()) / double(rig.commits()) : 0, 0, 'f', 1));
    line(QStringLiteral("frame -> committed row, every frame: %1").arg(describe(summarize(lags))));
    const bool everyFrame = complete && rig.committed() == frames && inFile == std::int64_t(frames);
    // The limit is strict: a last lag of 999.9 ms passes and 1000 ms misses. A miss shows only in
    // this text, as the exit status is 0 either way.
    line(QStringLiteral("RESULT slow disk: every frame recorded %1; last frame -> its row %2 ms (target < 1000): %3")
             .arg(everyFrame ? QStringLiteral("yes") : QStringLiteral("NO"))
             .arg(lastLag, 0, 'f', 1)
             .arg(everyFrame && lastLag >= 0 && lastLag < 1000 ? QStringLiteral("PASS") : QStringLiteral("MISS")));
    return 0;
}
