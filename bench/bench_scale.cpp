// Scale: the program's window over a table of 0, 100,000 and 1,000,000 rows.
// For each size a fresh process (so that memory figures are its own) starts
// the window on a copy of a store of that size and measures start-up until
// the window is shown and painted and the port is open, peak resident
// memory, ingest capacity, memory after scrolling the grid from end to end,
// and the delete-all command's time.

#include <algorithm>
#include <cstdio>
#include <map>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>

#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/tarnwick.h"

#include "bench_util.h"
#include "window_controls.h"
#include "window_rig.h"

using namespace bench;

namespace {

// Latches `painted` on the first Paint event of the watched object and never clears it. The event
// reaches the filter before the widget handles it, so the flag alone means that painting is about
// to happen; child() takes its time after processEvents() has returned.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        // The base class returns false, so the viewport still gets its paint; returning true would
        // swallow it.
        return QObject::eventFilter(watched, event);
    }
};

// Writes one line in the form runChild() parses: the key, the first '=', then a number. A key must
// therefore hold no '='. Counts go through double as well, which is exact far beyond the row
// counts used here.
void report(const char* key, double value)
{
    std::printf("%s=%.6f\n", key, value);
    std::fflush(stdout);
}

// One size, in a process of its own; prints key=value lines for the parent.
int child(const Options& options, const Clock::time_point entered, int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString dir = options.text(QStringLiteral("child"));
    const auto ingestFrames = std::uint64_t(options.number("ingest-frames", 50000));
    // At least one burst, so that there is a rate to report; at least one scroll step, because the
    // scroll bar's maximum is divided by it below.
    const int bursts = std::max(1, int(options.number("bursts", 3)));
    const int scrollSteps = std::max(1, int(options.number("scroll-steps", 400)));
    const double appReady = msBetween(entered, Clock::now());

    // Declared before the rig, which needs the slave path, and so also destroyed after it.
    Pty pty;
    const auto t0 = Clock::now();
    WindowRig rig(dir, pty.slavePath(), ingestFrames * std::uint64_t(bursts), false);
    const auto loaded = Clock::now();
    tarnwick::Tarnwick& window = rig.window();
    PaintWatch watch;
    // Installed before show(), so that the first paint cannot slip past the filter.
    tarnwick::test::DataGrid1(window)->viewport()->installEventFilter(&watch);
    window.show();
    // The ten seconds only bound the wait. Running out of them is noticed by the check below,
    // which ends the child with 1.
    while (!watch.painted && secondsSince(loaded) < 10)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const auto shown = Clock::now();
    tarnwick::test::DataGrid1(window)->viewport()->removeEventFilter(&watch);
    // The loop above waits for the paint alone; the port has to be open by then too, or the
    // start-up does not count.
    if (!rig.portOpen() || !watch.painted) {
        std::fprintf(stderr, "start-up incomplete: port open %d, painted %d\n", rig.portOpen(), watch.painted);
        return 1;
    }
    // The parent takes the time when it reads this line, so it goes out before any report or
    // ingest. The flush matters: stdout into a pipe is block-buffered, and an unflushed line would
    // arrive late and lengthen the start-up.
    std::printf("ready\n");
    std::fflush(stdout);
    report("rows", double(rig.baseRows()));
    report("app_ms", appReady);
    report("load_ms", msBetween(t0, loaded));
    report("show_ms", msBetween(loaded, shown));
    // Spans app_ms, load_ms and show_ms plus the little between them, such as opening the pty. The
    // time before main() is seen only by the parent.
    report("startup_ms", msBetween(entered, shown));
    report("rss_start", residentMiB());
    report("hwm_start", peakResidentMiB());

    // The best burst stands for the capacity, since other load on the machine mostly lowers a
    // rate. One incomplete burst fails the whole child.
    double best = 0;
    for (int b = 0; b < bursts; ++b) {
        const IngestResult r = ingestFlatOut(rig, pty, ingestFrames, 120);
        if (!r.complete) {
            std::fprintf(stderr, "ingest incomplete: %llu of %llu\n", (unsigned long long)r.frames,
                         (unsigned long long)ingestFrames);
            return 1;
        }
        best = std::max(best, r.rate);
        report(("ingest_rate_" + std::to_string(b)).c_str(), r.rate);
    }
    report("ingest_rate", best);
    report("rejected", double(rig.framesRejected()));
    report("rss_ingest", residentMiB());
    // The parent's second pass needs only ingest_rate, so the child ends here with success and the
    // scroll and delete keys stay absent.
    if (options.has(QStringLiteral("ingest-only")))
        return 0;

    // End to end: top to bottom and back, painting at every step as a user
    // dragging the scroll bar would have it painted.
    QScrollBar* bar = tarnwick::test::DataGrid1(window)->verticalScrollBar();
    // Handles what the ingest left in the event queue, so that it is not charged to the paints
    // timed next.
    QApplication::processEvents();
    // One paint of the grid where it stands, its pages cached: the floor under
    // every screenful the grid shows.
    tarnwick::test::DataGrid1(window)->viewport()->repaint();
    const auto p0 = Clock::now();
    for (int i = 0; i < 50; ++i)
        tarnwick::test::DataGrid1(window)->viewport()->repaint();
    report("paint_ms", msBetween(p0, Clock::now()) / 50);
    const int maximum = bar->maximum();
    // At least a page a step, so that a small table is not painted many times over. With a maximum
    // of 1,000,000, a page of 30 and 400 steps, the step is 2,500 and each pass takes 401 paints;
    // with a maximum of 100 it is 30, and the pass visits 0, 30, 60, 90 and 100.
    const int step = std::max(bar->pageStep(), maximum / scrollSteps);
    const auto s0 = Clock::now();
    int paints = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // Ends only by the break: the clamping makes the last position exactly the maximum or 0,
        // and it is painted before the test. With a maximum of 0 each pass paints once.
        for (int i = 0;; ++i) {
            const int v = pass == 0 ? std::min(maximum, i * step) : std::max(0, maximum - i * step);
            bar->setValue(v);
            // repaint() paints at once, where update() would let several steps merge into one
            // paint.
            tarnwick::test::DataGrid1(window)->viewport()->repaint();
            ++paints;
            if ((pass == 0 && v == maximum) || (pass == 1 && v == 0))
                break;
        }
    }
    QApplication::processEvents();
    report("scroll_ms", msBetween(s0, Clock::now()));
    report("scroll_paints", paints);
    report("rss_scroll", residentMiB());

    // Read after the bursts, so it counts the rows they stored as well as those the store began
    // with.
    const std::int64_t before = tarnwick::test::recordStore(window)->rowCount();
    // From the answer to the question: the delete itself.
    QAbstractButton* confirm = clickDelete(window);
    const auto d0 = Clock::now();
    if (confirm)
        confirm->click();
    const auto d1 = Clock::now();
    // delete_ms stops when click() returns; delete_shown_ms runs from the same start and adds the
    // queued events and one grid paint.
    QApplication::processEvents();
    tarnwick::test::DataGrid1(window)->viewport()->repaint();
    const auto d2 = Clock::now();
    const std::int64_t after = tarnwick::test::recordStore(window)->rowCount();
    report("delete_rows", double(before));
    report("delete_ms", msBetween(d0, d1));
    report("delete_shown_ms", msBetween(d0, d2));
    report("delete_left", double(after));
    // A high-water mark of the whole process, so it covers start-up, ingest, scrolling and the
    // delete together.
    report("hwm_end", peakResidentMiB());
    return 0;
}

// Starts this program again as a child and gathers its key=value lines until it exits. The result
// also holds "exit"; toReadyMs stays -1 if the child never printed "ready".
std::map<std::string, double> runChild(const QString& self, const QStringList& args, double& toReadyMs)
{
    QProcess p;
    // The child's error messages pass straight through to the terminal, and only its stdout is
    // parsed.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Taken before the start, so the time to "ready" includes creating the process and loading its
    // libraries.
    const auto t0 = Clock::now();
    p.start(self, args);
    std::map<std::string, double> values;
    toReadyMs = -1;
    QByteArray pending;
    // The second condition reads out what is still buffered once the child has ended.
    while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
        // A wait that times out while the child is still running just goes round again, so a long
        // silent phase does not cut the run short.
        if (p.bytesAvailable() == 0 && !p.waitForReadyRead(180000) && p.state() != QProcess::Running)
            break;
        // A read may end in the middle of a line; the rest stays in pending until its newline
        // arrives.
        pending += p.readAll();
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray l = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            if (l == "ready") {
                toReadyMs = msBetween(t0, Clock::now());
                continue;
            }
            const qsizetype eq = l.indexOf('=');
            if (eq > 0)
                values[l.left(eq).toStdString()] = l.mid(eq + 1).toDouble();
        }
    }
    p.waitForFinished();
    // A crash becomes -1, so the caller's single test against 0 catches both a crash and an error
    // return.
    values["exit"] = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return values;
}

} // namespace

int main(int argc, char** argv)
{
    // First of all, so that app_ms and startup_ms include reading the options.
    const auto entered = Clock::now();
    // Has to precede the QApplication, which chooses its platform plugin when constructed.
    useOffscreenUnlessSet();
    const Options options(argc, argv,
                          {"rows", "ingest-frames", "bursts", "scroll-steps", "dir", "child", "ingest-only"});
    // Branches off before the QCoreApplication below, because the child makes a QApplication and
    // Qt allows one application object per process.
    if (options.has(QStringLiteral("child")))
        return child(options, entered, argc, argv);

    QCoreApplication app(argc, argv);
    const QString base = workBase(options);
    QList<std::int64_t> sizes;
    for (const QString& s : options.text(QStringLiteral("rows"), QStringLiteral("0,100000,1000000")).split(u','))
        sizes << s.toLongLong();
    // Only options actually given are handed on; for the others the child's own defaults apply.
    QStringList passOn;
    for (const char* name : {"ingest-frames", "bursts", "scroll-steps"}) {
        if (options.has(QString::fromLatin1(name)))
            passOn << QStringLiteral("--%1=%2").arg(QString::fromLatin1(name), options.text(QString::fromLatin1(name)));
    }

    heading(QStringLiteral("scale: tables of %1 rows, stores in %2")
                .arg(options.text(QStringLiteral("rows"), QStringLiteral("0,100000,1000000")), base));
    line(machineLine());

    std::map<std::int64_t, std::map<std::string, double>> results;
    for (std::int64_t rows : sizes) {
        const QString source = templateStore(base, rows);
        const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-scale"));
        // The child adds rows and then deletes them all, so it works on a copy; the template is
        // copied again for the second ingest.
        copyStore(source, tarnwick::storePath(dir));
        double toReady = 0;
        auto v = runChild(QCoreApplication::applicationFilePath(),
                          QStringList {QStringLiteral("--child=%1").arg(dir)} + passOn, toReady);
        v["exec_to_ready_ms"] = toReady;
        if (v["exit"] != 0) {
            std::fprintf(stderr, "the run with %lld rows failed\n", (long long)rows);
            return 1;
        }
        results[rows] = v;
        line(QStringLiteral(
                 "%1 rows: start-up %2 ms from exec (%3 ms in main: app %4, construct+start %5, show+paint %6); "
                 "RSS %7 MiB after start-up; ingest %8 frames/s (%9 x line rate)")
                 .arg(rows)
                 .arg(v["exec_to_ready_ms"], 0, 'f', 0)
                 .arg(v["startup_ms"], 0, 'f', 0)
                 .arg(v["app_ms"], 0, 'f', 0)
                 .arg(v["load_ms"], 0, 'f', 0)
                 .arg(v["show_ms"], 0, 'f', 0)
                 .arg(v["rss_start"], 0, 'f', 1)
                 .arg(v["ingest_rate"], 0, 'f', 0)
                 .arg(v["ingest_rate"] / kLineRate, 0, 'f', 0));
        line(QStringLiteral("%1 rows: one grid paint %2 ms").arg(rows).arg(v["paint_ms"], 0, 'f', 1));
        line(QStringLiteral("%1 rows: scrolled end to end and back in %2 paints, %3 ms; RSS after %4 MiB; "
                            "delete-all of %5 rows %6 ms (%7 ms until the grid repainted); peak RSS %8 MiB")
                 .arg(rows)
                 .arg(v["scroll_paints"], 0, 'f', 0)
                 .arg(v["scroll_ms"], 0, 'f', 0)
                 .arg(v["rss_scroll"], 0, 'f', 1)
                 .arg(v["delete_rows"], 0, 'f', 0)
                 .arg(v["delete_ms"], 0, 'f', 1)
                 .arg(v["delete_shown_ms"], 0, 'f', 1)
                 .arg(v["hwm_end"], 0, 'f', 1));
    }

    // Ingest once more, largest table first: a machine that got slower or
    // faster during the run then favours neither end of the ratio.
    for (auto it = sizes.crbegin(); it != sizes.crend(); ++it) {
        const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-scale"));
        copyStore(templateStore(base, *it), tarnwick::storePath(dir));
        double toReady = 0;
        auto v = runChild(QCoreApplication::applicationFilePath(),
                          QStringList {QStringLiteral("--child=%1").arg(dir), QStringLiteral("--ingest-only")} + passOn,
                          toReady);
        if (v["exit"] != 0) {
            std::fprintf(stderr, "the second ingest with %lld rows failed\n", (long long)*it);
            return 1;
        }
        auto& first = results[*it];
        line(QStringLiteral("%1 rows: second ingest %2 frames/s (first %3)")
                 .arg(*it)
                 .arg(v["ingest_rate"], 0, 'f', 0)
                 .arg(first["ingest_rate"], 0, 'f', 0));
        // Keeps the better of the two runs, as within a run: 50,000 and then 52,000 frames/s gives
        // 52,000. The other figures remain those of the first run.
        first["ingest_rate"] = std::max(first["ingest_rate"], v["ingest_rate"]);
    }

    const auto verdict = [](bool ok) { return ok ? QStringLiteral("PASS") : QStringLiteral("MISS"); };
    // count() keeps the lookup from inserting an empty entry. Without a size of 0 in --rows there
    // is nothing to compare with, and the ratios print as 0.00.
    const double empty = results.count(0) ? results[0]["ingest_rate"] : 0;
    for (std::int64_t rows : sizes) {
        auto& v = results[rows];
        const double ratio = empty > 0 ? v["ingest_rate"] / empty : 0;
        QString targets;
        if (rows >= 1000000) {
            // The peak is measured in MiB but its target is in MB, hence the factor: 114.4 MiB is
            // 119.96 MB and passes, 114.5 MiB is 120.06 MB and misses.
            targets = QStringLiteral(" | targets: start-up < 1 s %1, peak < 120 MB %2, ingest >= 0.8 of empty %3, "
                                     "delete-all < 0.5 s %4")
                          .arg(verdict(v["exec_to_ready_ms"] < 1000), verdict(v["hwm_end"] * 1.048576 < 120),
                               verdict(ratio >= 0.8), verdict(v["delete_ms"] < 500));
        }
        line(QStringLiteral("RESULT scale %1 rows: start-up %2 ms, peak RSS %3 MiB, ingest ratio to empty %4, "
                            "delete-all %5 ms, RSS after scrolling %6 MiB%7")
                 .arg(rows)
                 .arg(v["exec_to_ready_ms"], 0, 'f', 0)
                 .arg(v["hwm_end"], 0, 'f', 1)
                 .arg(ratio, 0, 'f', 2)
                 .arg(v["delete_ms"], 0, 'f', 1)
                 .arg(v["rss_scroll"], 0, 'f', 1)
                 .arg(targets));
    }
    // Success means that the runs completed; a missed target shows only in the printed lines.
    return 0;
}
