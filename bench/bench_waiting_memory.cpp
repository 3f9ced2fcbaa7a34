// Memory while another program holds record.db's write lock for a long
// stretch: frames arrive at 10 times the line rate and every row waits.
// Past the waiting limit the oldest waiting rows go to a rescue store, so the
// program's resident memory stays bounded however long the lock is held;
// once it is released every row goes into record.db, the rescue store first.
// --limit sets the limit (a large one shows the memory without it).

#include <cstdio>

#include <QApplication>
#include <QDir>

#include "db/sqlite_db.h"
#include "store/record_store.h"
#include "store/rescue_store.h"
#include "ui/tarnwick.h"

#include "bench_util.h"
#include "window_controls.h"
#include "window_rig.h"

using namespace bench;

int main(int argc, char** argv)
{
    useOffscreenUnlessSet();
    const Options options(argc, argv, {"seconds", "limit", "dir"});
    QApplication app(argc, argv);
    const double seconds = options.number("seconds", 150);
    const auto limit = std::size_t(options.number("limit", double(tarnwick::RecordStore::kDefaultWaitingLimit)));
    const QString base = workBase(options);
    const double rate = 10 * kLineRate;
    const auto frameCount = std::uint64_t(seconds * rate);

    heading(QStringLiteral("waiting rows' memory: write lock held %1 s, frames at %2/s, waiting limit %3, store in %4")
                .arg(seconds)
                .arg(rate, 0, 'f', 1)
                .arg(limit)
                .arg(base));
    line(machineLine());
    const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-waiting-memory"));
    Pty pty;
    WindowRig rig(dir, pty.slavePath(), frameCount);
    if (!rig.portOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    tarnwick::RecordStore* records = tarnwick::test::recordStore(rig.window());
    records->setWaitingLimit(limit);
    rig.spin(0.5);
    const double startMiB = residentMiB();

    tarnwick::sqlite::Db lock
        = tarnwick::sqlite::Db::open(tarnwick::storePath(dir), tarnwick::sqlite::Db::Mode::ReadWrite);
    lock.exec("BEGIN IMMEDIATE");
    FrameWriter writer(pty.masterFd(), frameCount, rate);
    writer.start();
    double peakMiB = startMiB;
    int tick = 0;
    while (!writer.finished()) {
        rig.spin(1);
        peakMiB = std::max(peakMiB, residentMiB());
        if (++tick % 15 == 0)
            line(QStringLiteral("  %1 s: %2 frames written, %3 rows waiting (%4 in memory), resident %5 MiB")
                     .arg(tick)
                     .arg(writer.written())
                     .arg(records->waitingCount())
                     .arg(records->pendingCount())
                     .arg(residentMiB(), 0, 'f', 1));
    }
    writer.join();
    rig.spin(1);
    peakMiB = std::max(peakMiB, residentMiB());
    const std::int64_t waiting = records->waitingCount();
    const auto inMemory = std::int64_t(records->pendingCount());
    const qsizetype rescueFiles = tarnwick::RescueStore::findIn({dir}).size();

    lock.exec("ROLLBACK");
    lock.close();
    const auto released = Clock::now();
    while (records->waitingCount() > 0 && secondsSince(released) < 600)
        rig.spin(0.1);
    const double catchUp = secondsSince(released);
    const std::int64_t stored = countRows(tarnwick::storePath(dir));
    line(QStringLiteral("RESULT waiting rows' memory: %1 rows waited (%2 in memory at the end, %3 rescue file(s)); "
                        "resident %4 MiB before, peak %5 MiB (+%6 MiB); after the release all in record.db in %7 s: %8")
             .arg(waiting)
             .arg(inMemory)
             .arg(rescueFiles)
             .arg(startMiB, 0, 'f', 1)
             .arg(peakMiB, 0, 'f', 1)
             .arg(peakMiB - startMiB, 0, 'f', 1)
             .arg(catchUp, 0, 'f', 2)
             .arg(stored - rig.baseRows() == std::int64_t(writer.written()) ? QStringLiteral("every row")
                                                                            : QStringLiteral("ROWS MISSING")));
    return stored - rig.baseRows() == std::int64_t(writer.written()) ? 0 : 1;
}
