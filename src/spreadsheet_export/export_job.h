#pragma once

#include <atomic>
#include <cstdint>

#include <QObject>
#include <QString>

#include "record_export.h"

class QThread;

namespace tarnwick::spreadsheet {

// Runs one export at a time on a thread of its own, so the window's event
// loop (and with it the serial receive handling) goes on while it works.
// Signals arrive on the thread the job lives in; start() and cancel() return
// at once.
class ExportJob : public QObject {
    Q_OBJECT
public:
    explicit ExportJob(QObject* parent = nullptr);
    // A running export is cancelled and its thread joined: its file is
    // removed, and finished() is not emitted.
    ~ExportJob() override;

    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    // Header included; see ExportOptions. Applies to exports started later.
    void setRowsPerSheet(std::uint64_t rows) { rowsPerSheet_ = rows; }

    // Begins exporting databasePath to outputPath (see exportRecords).
    // Returns false, and changes nothing, while an export is running.
    bool start(const QString& databasePath, const QString& outputPath);

    bool isRunning() const { return thread_ != nullptr; }

    // The outcome of the export that finished last, with its status.
    const ExportResult& result() const { return result_; }

public slots:
    // The export stops within a few thousand rows; finished() follows with
    // ok false and no file is left under the chosen name.
    void cancel();

signals:
    void progress(quint64 done, quint64 total);
    void finished(bool ok, const QString& message, quint64 rows);

private:
    void onThreadFinished();

    QThread* thread_ = nullptr;
    std::atomic<bool> cancel_{false};
    std::uint64_t rowsPerSheet_ = kMaxRowsPerSheet;
    ExportResult result_;        // the last finished export's
    ExportResult workerResult_;  // written by the worker, read once its thread ended
};

} // namespace tarnwick::spreadsheet
