// CPU at line rate: the program's window (shown, "Com 1" on a pseudo-terminal)
// and, at the same time on a terminal of its own, the simplest Python loop
// that does the job (block on the port for 12 bytes, decode, insert and
// commit every row with Python's sqlite3 module). Both get 145 frames a
// second for the same stretch; the CPU each process used in it (user and
// system, all its threads) is read from /proc and printed side by side. A
// third process, the same loop in C with a prepared statement, shows what
// committing every row costs by itself. With --trend the program's trend
// window is open beside its main window all the while, as an operator who
// leaves it open all shift has it.

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/tarnwick.h"
#include "ui/trend_window.h"

#include "bench_util.h"
#include "window_controls.h"
#include "window_rig.h"

using namespace bench;

namespace {

// What an operator would write in Python in ten minutes. Same journal
// settings as the program: WAL, a sync at every commit.
const char* const kPythonLoop = R"PY(
import os, sqlite3, sys, time
device, path = sys.argv[1], sys.argv[2]
fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("PRAGMA synchronous=FULL")
db.execute("CREATE TABLE IF NOT EXISTS data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, "
           "reading1 REAL, reading2 INTEGER, result TEXT, reading4 INTEGER)")
sys.stdout.write("ready\n")
sys.stdout.flush()
while True:
    frame = b""
    while len(frame) < 12:
        chunk = os.read(fd, 12 - len(frame))
        if not chunk:
            sys.exit(0)
        frame += chunk
    if frame[0] != 0xFE or frame[11] != 0xFD:
        continue
    v = [frame[1 + 2 * j] | frame[2 + 2 * j] << 8 for j in range(5)]
    db.execute("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) VALUES (?, ?, ?, ?, ?, ?)",
               (time.strftime("%Y%m%d%H%M%S"), v[0], v[1] / 10, v[2], "PASS" if v[3] == 0 else "FAIL", v[4]))
)PY";

// User and system CPU of a process so far, all threads, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name may hold spaces; the fields after it are fixed.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// How often the shown window paints: a pass of the window's repaint manager
// (an UpdateRequest to the top-level window: one paint and one flush), and
// the widgets painted in them, by class.
class PaintCount : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::UpdateRequest && watched->isWidgetType()
            && static_cast<QWidget*>(watched)->isWindow())
            ++passes;
        else if (event->type() == QEvent::Paint)
            ++painted[watched->metaObject()->className()];
        return false;
    }
    QString summary(double seconds) const
    {
        QStringList parts;
        for (const auto& [name, count] : painted)
            parts << QStringLiteral("%1 %2").arg(QString::fromLatin1(name)).arg(double(count) / seconds, 0, 'f', 1);
        return QStringLiteral("paint passes/s %1; widgets painted/s: %2")
            .arg(double(passes) / seconds, 0, 'f', 1)
            .arg(parts.join(QStringLiteral(", ")));
    }
    std::uint64_t passes = 0;
    std::map<const char*, std::uint64_t> painted;
};

// The program's window in a process of its own, until its standard input closes.
int child(const Options& options, int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString dir = options.text(QStringLiteral("child"));
    const QString device = options.text(QStringLiteral("device"));
    WindowRig rig(dir, device, 0, !options.has(QStringLiteral("hidden")));
    if (!rig.portOpen()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }
    if (options.has(QStringLiteral("trend"))) {
        // Opened as the operator opens it, and counted once it has drawn
        // what the store holds: the first read is not the line rate's cost.
        auto* button = rig.window().findChild<QPushButton*>(QStringLiteral("cmdTrend"));
        if (!button) {
            std::fprintf(stderr, "the window has no trend button\n");
            return 1;
        }
        button->click();
        tarnwick::TrendWindow* trend = rig.window().trendWindow();
        if (!trend) {
            std::fprintf(stderr, "the trend window did not open\n");
            return 1;
        }
        if (!trend->result()) {
            QEventLoop drawn;
            QObject::connect(trend, &tarnwick::TrendWindow::drawn, &drawn, &QEventLoop::quit);
            QTimer::singleShot(30000, &drawn, &QEventLoop::quit);
            drawn.exec();
        }
        if (!trend->result()) {
            std::fprintf(stderr, "the trend window drew nothing\n");
            return 1;
        }
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
            app.quit();
    });
    // Counted from the first frame on, which the parent sends after "ready".
    PaintCount paints;
    app.installEventFilter(&paints);
    const auto counting = Clock::now();
    std::printf("ready\n");
    std::fflush(stdout);
    app.exec();
    const tarnwick::DataGrid* grid = tarnwick::test::DataGrid1(rig.window());
    const int rowHeight = grid->verticalHeader()->defaultSectionSize();
    std::printf("rejected=%llu; grid %dx%d px, %d rows in view; %s\n", (unsigned long long)rig.framesRejected(),
                grid->viewport()->width(), grid->viewport()->height(),
                rowHeight > 0 ? grid->viewport()->height() / rowHeight : 0,
                qPrintable(paints.summary(secondsSince(counting))));
    return 0;
}

// The floor under any program that commits every row: the same loop as the
// Python one in C, with a prepared statement and nothing else.
int cLoop(const Options& options)
{
    const QByteArray device = options.text(QStringLiteral("device")).toLocal8Bit();
    const QByteArray path = options.text(QStringLiteral("c-loop")).toUtf8();
    const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY);
    PerRowCommit store(path);
    if (fd < 0 || !store.isOpen())
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    unsigned char b[12];
    for (;;) {
        std::size_t got = 0;
        while (got < sizeof b) {
            const ssize_t n = ::read(fd, b + got, sizeof b - got);
            if (n <= 0)
                return 0;
            got += std::size_t(n);
        }
        store.insert(b);
    }
}

bool waitForReady(QProcess& p, const char* what)
{
    QByteArray out;
    while (!out.contains("ready\n")) {
        if (!p.waitForReadyRead(30000)) {
            std::fprintf(stderr, "%s did not start: %s\n", what, qPrintable(p.errorString()));
            return false;
        }
        out += p.readAllStandardOutput();
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    useOffscreenUnlessSet();
    const Options options(
        argc, argv, {"seconds", "warm-up", "rate", "dir", "hidden", "trend", "child", "device", "python", "c-loop"});
    if (options.has(QStringLiteral("child")))
        return child(options, argc, argv);
    if (options.has(QStringLiteral("c-loop")))
        return cLoop(options);

    QCoreApplication app(argc, argv);
    const double seconds = options.number("seconds", 30);
    const double warmUp = options.number("warm-up", 3);
    const double rate = options.number("rate", kLineRate);
    const QString python = options.text(QStringLiteral("python"), QStringLiteral("python3"));
    const QString base = workBase(options);
    const bool hidden = options.has(QStringLiteral("hidden"));
    const bool trend = options.has(QStringLiteral("trend"));
    heading(QStringLiteral("CPU at line rate: %1 frames/s for %2 s after %3 s of warm-up, window %4%5, stores in %6")
                .arg(rate, 0, 'f', 2)
                .arg(seconds, 0, 'f', 0)
                .arg(warmUp, 0, 'f', 0)
                .arg(hidden ? QStringLiteral("not shown")
                            : QStringLiteral("shown (%1)").arg(qEnvironmentVariable("QT_QPA_PLATFORM")))
                .arg(trend ? QStringLiteral(", trend window open") : QString())
                .arg(base));
    line(machineLine());

    const QString programDir = freshDirectory(base, QStringLiteral("tarnwick-bench-cpu"));
    const QString loopDir = freshDirectory(base, QStringLiteral("tarnwick-bench-cpu-loop"));
    const QString loopStore = tarnwick::storePath(loopDir);
    const QString cDir = freshDirectory(base, QStringLiteral("tarnwick-bench-cpu-c-loop"));
    const QString cStore = tarnwick::storePath(cDir);
    Pty programPty;
    Pty loopPty;
    Pty cPty;

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args {QStringLiteral("--child=%1").arg(programDir),
                      QStringLiteral("--device=%1").arg(programPty.slavePath())};
    if (hidden)
        args << QStringLiteral("--hidden");
    if (trend)
        args << QStringLiteral("--trend");
    program.start(QCoreApplication::applicationFilePath(), args);
    QProcess loop;
    loop.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    loop.start(python, {QStringLiteral("-c"), QString::fromUtf8(kPythonLoop), loopPty.slavePath(), loopStore});
    QProcess cProcess;
    cProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    cProcess.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--c-loop=%1").arg(cStore), QStringLiteral("--device=%1").arg(cPty.slavePath())});
    if (!waitForReady(program, "the program") || !waitForReady(loop, "the Python loop")
        || !waitForReady(cProcess, "the C loop"))
        return 1;

    const auto frames = std::uint64_t((warmUp + seconds) * rate);
    FrameWriter programWriter(programPty.masterFd(), frames, rate);
    FrameWriter loopWriter(loopPty.masterFd(), frames, rate);
    FrameWriter cWriter(cPty.masterFd(), frames, rate);
    programWriter.start();
    loopWriter.start();
    cWriter.start();
    QThread::msleep(static_cast<unsigned long>(warmUp * 1000));
    const double program0 = cpuSeconds(program.processId());
    const double loop0 = cpuSeconds(loop.processId());
    const double c0 = cpuSeconds(cProcess.processId());
    const auto t0 = Clock::now();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    const double program1 = cpuSeconds(program.processId());
    const double loop1 = cpuSeconds(loop.processId());
    const double c1 = cpuSeconds(cProcess.processId());
    const double wall = secondsSince(t0);
    programWriter.join();
    loopWriter.join();
    cWriter.join();

    // Time for the last rows, then both end.
    QThread::msleep(500);
    program.closeWriteChannel();
    program.waitForFinished(10000);
    const QByteArray programOut = program.readAllStandardOutput();
    loop.terminate();
    loop.waitForFinished(10000);
    cProcess.terminate();
    cProcess.waitForFinished(10000);
    const std::int64_t programRows = countRows(tarnwick::storePath(programDir));
    const std::int64_t loopRows = countRows(loopStore);

    if (program0 < 0 || program1 < 0 || loop0 < 0 || loop1 < 0) {
        std::fprintf(stderr, "could not read the processes' CPU times\n");
        return 1;
    }
    const double programCpu = (program1 - program0) / wall * 100;
    const double loopCpu = (loop1 - loop0) / wall * 100;
    const double ratio = loopCpu > 0 ? programCpu / loopCpu : 0;
    line(QStringLiteral(
             "frames written: program %1 (%2 later than their slot), loop %3 (%4 later); rows: program %5, loop %6; %7")
             .arg(programWriter.written())
             .arg(programWriter.lateFrames())
             .arg(loopWriter.written())
             .arg(loopWriter.lateFrames())
             .arg(programRows)
             .arg(loopRows)
             .arg(QString::fromLatin1(programOut.trimmed())));
    line(
        QStringLiteral(
            "CPU over %1 s: program %2 s, Python per-row-commit loop %3 s, C per-row-commit loop %4 s (%5 % of a core, "
            "%6 of the Python loop's: the floor of one commit a row)")
            .arg(wall, 0, 'f', 1)
            .arg(program1 - program0, 0, 'f', 2)
            .arg(loop1 - loop0, 0, 'f', 2)
            .arg(c1 - c0, 0, 'f', 2)
            .arg((c1 - c0) / wall * 100, 0, 'f', 2)
            .arg(loop1 > loop0 ? (c1 - c0) / (loop1 - loop0) : 0, 0, 'f', 2));
    const bool complete
        = programRows == std::int64_t(programWriter.written()) && loopRows == std::int64_t(loopWriter.written());
    // At most the Python loop's CPU: a durable commit a row is the floor of
    // any program that keeps every row (the C loop takes 0.66 to 0.75 of it).
    // The trend window open, its plots redrawn four times a second, a fifth more.
    const double kTargetRatio = trend ? 1.2 : 1.0;
    line(QStringLiteral("RESULT line cpu%1: program %2 % of a core, Python loop %3 %; ratio %4 (target <= %5): %6%7")
             .arg(trend ? QStringLiteral(", trend open") : QString())
             .arg(programCpu, 0, 'f', 2)
             .arg(loopCpu, 0, 'f', 2)
             .arg(ratio, 0, 'f', 2)
             .arg(kTargetRatio, 0, 'f', 1)
             .arg(ratio <= kTargetRatio ? QStringLiteral("PASS") : QStringLiteral("MISS"))
             .arg(complete ? QString() : QStringLiteral(" (rows missing)")));
    return 0;
}
