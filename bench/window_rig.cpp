/*
 * Runs the program's window inside a benchmark and stamps each row's arrival twice, at its commit
 * and when the grid's model can return it. The constructor starts the window and takes the row
 * count as base; signal handlers then turn row numbers into frame indexes and fill the two time
 * vectors. Nothing moves unless an event loop runs, so callers wait through waitForRows or spin,
 * and the flat-out ingest is built on the former.
 */
#include "window_rig.h"

#include "event_trace.h"

#include <cstdio>
#include <cstdlib>

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "serial/frame_receiver.h"
#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

namespace bench {

WindowRig::WindowRig(const QString& programDirectory, const QString& device, std::uint64_t expectedFrames, bool show)
    : commitTimes_(expectedFrames), modelTimes_(expectedFrames)
{
    qputenv("TARNWICK_COM1", device.toLocal8Bit());
    window_ = std::make_unique<tarnwick::Tarnwick>(programDirectory);

    // Ahead of the grid's model, so the stamp is the commit's and not the view's.
    connect(tarnwick::test::recordStore(*window_), &tarnwick::RecordStore::rowsAppended, this, &WindowRig::onAppended);

    // A warning at start-up would wait for an operator for ever.
    QTimer guard;
    guard.setInterval(100);
    // A modal box runs its own event loop inside start(), so this timer still fires there and ends
    // the process with status 3.
    connect(&guard, &QTimer::timeout, this, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::fprintf(stderr, "start-up showed a warning: %s\n", qPrintable(box->text()));
            std::exit(3);
        }
    });
    guard.start();
    window_->start();
    guard.stop();
    if (show)
        window_->show();
    // Read after start(), so rows already in the store fall below the base: with 1000 of them, row
    // 1000 is frame 0.
    base_ = tarnwick::test::recordStore(*window_)->rowCount();

    if (QAbstractItemModel* model = tarnwick::test::DataGrid1(*window_)->model()) {
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) { onModelRows(first, last); });
    }
}

// The window goes first, while the time vectors its signals write to still exist; by member order
// they would be destroyed before it.
WindowRig::~WindowRig() { window_.reset(); }

bool WindowRig::portOpen() const { return tarnwick::test::serialLine(*window_)->isOpen(); }

void WindowRig::onAppended(std::int64_t first, std::int64_t count)
{
    const auto now = Clock::now();
    if (EventTrace* trace = EventTrace::active())
        trace->mark("rows committed");
    ++commits_;
    // Rows of one commit share one stamp. Rows beyond the expected frames are counted but not
    // stamped.
    for (std::int64_t r = first; r < first + count; ++r) {
        const std::int64_t k = r - base_;
        if (k >= 0 && std::uint64_t(k) < commitTimes_.size())
            commitTimes_[std::size_t(k)] = now;
    }
    committed_ += std::uint64_t(count);
    if (loop_ && committed_ >= waitingFor_)
        loop_->quit();
}

void WindowRig::onModelRows(int first, int last)
{
    QAbstractItemModel* model = tarnwick::test::DataGrid1(*window_)->model();
    // In the model means the view can read it: the newest row's time field.
    (void)model->data(model->index(last, 1));
    const auto now = Clock::now();
    for (int r = first; r <= last; ++r) {
        const std::int64_t k = r - base_;
        if (k >= 0 && std::uint64_t(k) < modelTimes_.size())
            modelTimes_[std::size_t(k)] = now;
    }
}

// The target is a total since construction, not a number of further rows.
bool WindowRig::waitForRows(std::uint64_t frames, double timeoutSeconds)
{
    // Without this, a target already reached would wait out the timeout, as no further commit need
    // come.
    if (committed_ >= frames)
        return true;
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(int(timeoutSeconds * 1000));
    waitingFor_ = frames;
    loop_ = &loop;
    loop.exec();
    // The loop lives on this stack frame, so onAppended must not find it after the return.
    loop_ = nullptr;
    return committed_ >= frames;
}

void WindowRig::spin(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

IngestResult ingestFlatOut(WindowRig& rig, Pty& pty, std::uint64_t frames, double timeoutSeconds)
{
    const std::uint64_t before = rig.committed();
    const std::uint64_t commitsBefore = rig.commits();
    FrameWriter writer(pty.masterFd(), frames, 0, before);
    writer.start();
    IngestResult r;
    r.complete = rig.waitForRows(before + frames, timeoutSeconds);
    writer.stop();
    writer.join();
    r.frames = rig.committed() - before;
    r.commits = rig.commits() - commitsBefore;
    // With 500 rows before and 200 new ones, the last is index 699. With no new rows the index is
    // meaningless, so the time up to now is used.
    const std::size_t last = std::size_t(before + r.frames - 1);
    r.seconds = r.frames == 0 || last >= rig.commitTimes().size()
        ? secondsSince(writer.startTime())
        : msBetween(writer.startTime(), rig.commitTimes()[last]) / 1000.0;
    r.rate = r.seconds > 0 ? double(r.frames) / r.seconds : 0;
    return r;
}

// The click's handler runs before click() returns, so the question must still be open then to be
// found by its object name.
QAbstractButton* clickDelete(tarnwick::Tarnwick& window)
{
    tarnwick::test::cmdProductDel(window)->click();
    auto* box = window.findChild<QMessageBox*>(QStringLiteral("deleteQuestion"));
    return box ? box->findChild<QPushButton*>(QStringLiteral("confirmDelete")) : nullptr;
}

std::uint64_t WindowRig::framesRejected() const { return window_->receiver().framesRejected(); }

} // namespace bench
