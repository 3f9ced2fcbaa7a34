/*
 * Runs an export task on a pool thread and turns its progress and end into signals of the job.
 * start() gives the task a promise and a shared outcome record; the watcher passes progress to
 * onProgress() and the end to onFinished(), which chooses the result and clears running_. The task
 * itself touches no member of the job.
 */
#include "spreadsheet_export/export_job.h"

#include <algorithm>
#include <limits>

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

namespace tarnwick::spreadsheet {

ExportJob::ExportJob(QObject* parent) : QObject(parent)
{
    pool_.setObjectName(QStringLiteral("record export"));
    pool_.setMaxThreadCount(1);
    pool_.setThreadPriority(QThread::LowPriority);
    connect(&watcher_, &QFutureWatcherBase::progressValueChanged, this, &ExportJob::onProgress);
    // Delivered after every progress report the task made before it ended.
    connect(&watcher_, &QFutureWatcherBase::finished, this, &ExportJob::onFinished);
}

ExportJob::~ExportJob()
{
    // Disconnected first, so the cancel and wait below cannot lead to onFinished().
    watcher_.disconnect(this);
    if (running_) {
        watcher_.cancel();
        // Short: the export looks at the cancel every few thousand rows.
        watcher_.waitForFinished();
    }
    pool_.waitForDone();
}

bool ExportJob::start(const QString& databasePath, const QString& outputPath, const TimeRange& range)
{
    if (running_)
        return false;
    running_ = true;
    // Preset to cancelled, so a task cancelled before its body runs still leaves a valid outcome
    // for onFinished().
    auto outcome = std::make_shared<ExportResult>(cancelledExport());
    outcome_ = outcome;

    QFuture<ExportResult> future
        = QtConcurrent::run(&pool_, [databasePath, outputPath, range, outcome](QPromise<ExportResult>& promise) {
              ExportOptions options;
              options.range = range;
              options.isCancelled = [&promise] { return promise.isCanceled(); };
              std::uint64_t scale = 1;
              bool ranged = false;
              options.progress = [&](std::uint64_t done, std::uint64_t total) {
                  if (!ranged) {
                      constexpr std::uint64_t most = std::numeric_limits<int>::max();
                      // Rounded up so that total / scale fits an int: 5,000,000,000 rows give a
                      // scale of 3 and a maximum of 1,666,666,666.
                      scale = std::max<std::uint64_t>(1, (total + most - 1) / most);
                      promise.setProgressRange(0, int(total / scale));
                      ranged = true;
                  }
                  promise.setProgressValue(int(std::min(done, total) / scale));
              };
              *outcome = exportRecords(databasePath, outputPath, options);
              promise.addResult(*outcome);
          });
    watcher_.setFuture(future);
    return true;
}

void ExportJob::cancel()
{
    if (running_)
        watcher_.cancel();
}

void ExportJob::onProgress(int value)
{
    const int maximum = watcher_.progressMaximum();
    // The total is never reported below the value.
    emit progress(quint64(std::max(value, 0)), quint64(std::max({maximum, value, 0})));
}

void ExportJob::onFinished()
{
    if (!running_)
        return;
    // A cancelled future drops its result; the task's own record says what
    // happened, which is Cancelled unless it had already finished the file.
    result_ = watcher_.future().resultCount() > 0 ? watcher_.future().result() : *outcome_;
    outcome_.reset();
    // Cleared before the signal, so a slot called directly by finished() can start the next
    // export.
    running_ = false;
    emit finished(result_.ok(), result_.message, quint64(result_.rows));
}

} // namespace tarnwick::spreadsheet
