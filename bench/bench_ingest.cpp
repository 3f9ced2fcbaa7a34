// Ingest capacity: frames written to a pseudo-terminal as fast as it takes
// them, through the program's own receive path (serial control, receive
// handler, row writer, the record set's commit per event-loop turn) to
// committed rows; beside it, in the same run, the same frames through the
// simplest loop that would do the job (read 12 bytes, insert, commit each
// row, same journal settings). Rounds alternate so that both see the same
// machine.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <QApplication>
#include <QDir>

#include "store/record_store.h"

#include "bench_util.h"
#include "window_rig.h"

using namespace bench;

namespace {

struct LoopResult {
    std::uint64_t frames = 0;
    double seconds = 0;
    double rate = 0;
};

bool readExactly(int fd, unsigned char* buf, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n > 0)
            got += std::size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

// What an operator would write first: block on the port for 12 bytes, decode,
// insert with autocommit (one transaction, one sync, per row).
LoopResult perRowCommitLoop(const QString& directory, double seconds)
{
    Pty pty;
    PerRowCommit store(tarnwick::storePath(directory).toUtf8());

    // Plenty of frames; the loop stops at its time limit.
    FrameWriter writer(pty.masterFd(), 5'000'000, 0);
    writer.start();
    LoopResult r;
    unsigned char b[12];
    Clock::time_point last = writer.startTime();
    while (secondsSince(writer.startTime()) < seconds && readExactly(pty.slaveFd(), b, sizeof b)) {
        const PerRowCommit::Row row = store.insert(b);
        if (row == PerRowCommit::Row::NotAFrame)
            continue;
        if (row == PerRowCommit::Row::Failed) {
            std::fprintf(stderr, "per-row loop: insert failed: %s\n", store.error());
            break;
        }
        ++r.frames;
        last = Clock::now();
    }
    writer.stop();
    writer.join();
    r.seconds = msBetween(writer.startTime(), last) / 1000.0;
    r.rate = r.seconds > 0 ? double(r.frames) / r.seconds : 0;
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    useOffscreenUnlessSet();
    const Options options(argc, argv, {"frames", "loop-seconds", "rounds", "dir", "hidden"});
    QApplication app(argc, argv);
    const auto frames = std::uint64_t(options.number("frames", 100000));
    const double loopSeconds = options.number("loop-seconds", 3);
    const int rounds = std::max(1, int(options.number("rounds", 3)));
    const QString base = workBase(options);

    heading(QStringLiteral("ingest capacity (pseudo-terminal, flat out, store in %1)").arg(base));
    line(machineLine());

    std::vector<double> programRates;
    std::vector<double> loopRates;
    for (int round = 1; round <= rounds; ++round) {
        LoopResult loop = perRowCommitLoop(freshDirectory(base, QStringLiteral("tarnwick-bench-loop")), loopSeconds);
        loopRates.push_back(loop.rate);
        line(QStringLiteral("round %1: per-row-commit loop  %2 frames in %3 s = %4 frames/s (%5 x line rate)")
                 .arg(round)
                 .arg(loop.frames)
                 .arg(loop.seconds, 0, 'f', 2)
                 .arg(loop.rate, 0, 'f', 0)
                 .arg(loop.rate / kLineRate, 0, 'f', 1));

        const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-ingest"));
        Pty pty;
        WindowRig rig(dir, pty.slavePath(), frames, !options.has(QStringLiteral("hidden")));
        if (!rig.portOpen()) {
            std::fprintf(stderr, "the port did not open\n");
            return 1;
        }
        const IngestResult r = ingestFlatOut(rig, pty, frames, 120);
        programRates.push_back(r.rate);
        line(QStringLiteral("round %1: program receive path %2 frames in %3 s = %4 frames/s (%5 x line rate), "
                            "%6 commits, %7 rows a commit, rejected %8%9")
                 .arg(round)
                 .arg(r.frames)
                 .arg(r.seconds, 0, 'f', 2)
                 .arg(r.rate, 0, 'f', 0)
                 .arg(r.rate / kLineRate, 0, 'f', 1)
                 .arg(r.commits)
                 .arg(r.commits ? double(r.frames) / double(r.commits) : 0, 0, 'f', 1)
                 .arg(rig.framesRejected())
                 .arg(r.complete ? QString() : QStringLiteral(" INCOMPLETE")));
        if (!r.complete)
            return 1;
    }

    const double program = median(programRates);
    const double loop = median(loopRates);
    const double ratio = loop > 0 ? program / loop : 0;
    line(QStringLiteral("RESULT ingest: program %1 frames/s (%2 x line rate); per-row-commit loop %3 frames/s; "
                        "ratio %4 (target >= 10): %5")
             .arg(program, 0, 'f', 0)
             .arg(program / kLineRate, 0, 'f', 1)
             .arg(loop, 0, 'f', 0)
             .arg(ratio, 0, 'f', 1)
             .arg(ratio >= 10 ? QStringLiteral("PASS") : QStringLiteral("MISS")));
    return 0;
}
