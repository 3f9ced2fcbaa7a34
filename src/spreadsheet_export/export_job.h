#pragma once

#include <cstdint>
#include <memory>

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include "spreadsheet_export/record_export.h"

namespace tarnwick::spreadsheet {

// Runs one export at a time off the calling thread (QtConcurrent on a pool
// of its own, one thread at low priority), so the window's event loop, and
// with it the serial receive handling, goes on while it works. Progress,
// cancel and the outcome travel through the task's QPromise and a
// QFutureWatcher. Signals arrive on the thread the job lives in; start()
// and cancel() return at once.
class ExportJob : public QObject {
    Q_OBJECT
public:
    explicit ExportJob(QObject* parent = nullptr);
    // A running export is cancelled and waited for: its file is removed, and
    // finished() is not emitted.
    ~ExportJob() override;

    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    // Begins exporting the rows of range in databasePath to outputPath (see
    // exportRecords). Returns false, and changes nothing, while an export is running.
    bool start(const QString& databasePath, const QString& outputPath, const TimeRange& range = {});

    // True from start() until finished() is emitted.
    bool isRunning() const { return running_; }

    // The outcome of the export that finished last, with its status.
    const ExportResult& result() const { return result_; }

public slots:
    // The export stops within a few thousand rows; finished() follows with
    // ok false and no file is left under the chosen name.
    void cancel();

signals:
    // Rows written and rows in the snapshot; a table of more than 2^31 rows
    // is counted in steps of several rows (a future's progress is an int).
    void progress(quint64 done, quint64 total);
    void finished(bool ok, const QString& message, quint64 rows);

private:
    void onProgress(int value);
    void onFinished();

    QThreadPool pool_;
    QFutureWatcher<ExportResult> watcher_;
    bool running_ = false;
    // What the task did, for the case its promise takes no result: a cancel
    // that came too late to stop the file from being written.
    std::shared_ptr<ExportResult> outcome_;
    ExportResult result_; // the last finished export's
};

} // namespace tarnwick::spreadsheet
