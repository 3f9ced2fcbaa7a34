#include "export_job.h"

#include <QMetaObject>
#include <QThread>

namespace tarnwick::spreadsheet {

ExportJob::ExportJob(QObject* parent) : QObject(parent) {}

ExportJob::~ExportJob()
{
    if (thread_) {
        cancel_.store(true);
        // Short: the export looks at the flag every few thousand rows.
        thread_->wait();
        delete thread_;
    }
}

bool ExportJob::start(const QString& databasePath, const QString& outputPath)
{
    if (thread_)
        return false;
    cancel_.store(false);
    ExportOptions options;
    options.rowsPerSheet = rowsPerSheet_;
    options.cancel = &cancel_;
    // Progress is handed to this object's thread as an event; events still
    // queued when the job is destroyed are dropped with it.
    options.progress = [this](std::uint64_t done, std::uint64_t total) {
        QMetaObject::invokeMethod(
            this, [this, done, total] { emit progress(quint64(done), quint64(total)); }, Qt::QueuedConnection);
    };
    thread_ = QThread::create([this, databasePath, outputPath, options] {
        workerResult_ = exportRecords(databasePath, outputPath, options);
    });
    thread_->setObjectName(QStringLiteral("record export"));
    // Emitted on the worker; delivered here after the progress events it posted.
    connect(thread_, &QThread::finished, this, &ExportJob::onThreadFinished, Qt::QueuedConnection);
    thread_->start(QThread::LowPriority);
    return true;
}

void ExportJob::cancel()
{
    if (thread_)
        cancel_.store(true);
}

void ExportJob::onThreadFinished()
{
    if (!thread_)
        return;
    // The thread has left its function; this only collects it.
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    result_ = workerResult_;
    emit finished(result_.ok(), result_.message, quint64(result_.rows));
}

} // namespace tarnwick::spreadsheet
