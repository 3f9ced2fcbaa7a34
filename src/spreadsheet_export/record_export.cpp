#include "spreadsheet_export/record_export.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "spreadsheet_export/csv_writer.h"
#include "spreadsheet_export/export_common.h"
#include "spreadsheet_export/record_source.h"
#include "spreadsheet_export/xlsx_writer.h"

namespace tarnwick::spreadsheet {

using namespace detail;

namespace {

// Often enough that a cancel is felt at once, seldom enough to cost nothing.
constexpr std::uint64_t kReportEvery = 4096;

// Reads of a store without locks before giving up on one that keeps
// changing; a writer that stays lets the next read take locks.
constexpr int kReadAttempts = 3;

// The file being written, beside the chosen name until it is complete.
class PartFile {
public:
    explicit PartFile(const QFileInfo& target) : target_(target.absoluteFilePath())
    {
        const QString dir = target.absolutePath();
        for (int attempt = 0; attempt < 20; ++attempt) {
            const QString candidate
                = QStringLiteral("%1/%2.%3.part")
                      .arg(dir, target.fileName(), QString::number(QRandomGenerator::global()->generate(), 36));
            // Created new so the permissions follow the umask like any file the operator makes.
            const int fd
                = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                path_ = candidate;
                return;
            }
            const int error = errno;
            if (error != EEXIST)
                throw Failure {
                    RecordExport::tr("Cannot write to the folder %1: %2. Choose a folder where you may create files.")
                        .arg(shown(dir), systemReason(error))};
        }
        throw Failure {
            RecordExport::tr("Cannot create a file in the folder %1. Choose another folder.").arg(shown(dir))};
    }

    ~PartFile()
    {
        if (!path_.isEmpty())
            QFile::remove(path_);
    }

    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const QString& path() const { return path_; }

    // Puts the finished file under the chosen name in one step, replacing an
    // older file of that name only now.
    void commit()
    {
        if (QFileInfo::exists(target_))
            QFile::setPermissions(path_, QFile::permissions(target_));
        std::error_code ec;
        std::filesystem::rename(std::filesystem::path(QFile::encodeName(path_).toStdString()),
                                std::filesystem::path(QFile::encodeName(target_).toStdString()), ec);
        if (ec)
            throw Failure {RecordExport::tr(
                               "Cannot save %1: %2. Check that the name is not in use by a folder or a read-only file.")
                               .arg(shown(target_), systemReason(ec.value()))};
        path_.clear();
    }

private:
    QString target_;
    QString path_;
};

bool cancelled(const ExportOptions& options)
{
    return (options.cancel && options.cancel->load(std::memory_order_relaxed))
        || (options.isCancelled && options.isCancelled());
}

// One reading of the store into the file under the chosen name. Nothing
// when the store was read without locks and a writer came meanwhile, so
// that it is to be read again; on the last attempt that is a failure.
std::optional<ExportResult> writeOnce(const QString& databasePath, const QFileInfo& target, ExportFormat format,
                                      const ExportOptions& options, bool lastAttempt)
{
    ExportResult result;
    RecordSource source(databasePath, options.range);
    PartFile part(target);
    const QString shownTarget = shown(target.absoluteFilePath());
    std::unique_ptr<SheetWriter> writer;
    XlsxWriter* workbook = nullptr;
    if (format == ExportFormat::Xlsx) {
        auto xlsx = std::make_unique<XlsxWriter>(part.path(), shownTarget, options.rowsPerSheet, source.total());
        workbook = xlsx.get();
        writer = std::move(xlsx);
    } else {
        writer = std::make_unique<CsvWriter>(part.path(), shownTarget);
    }

    const std::uint64_t total = source.total();
    const auto report = [&options, total](std::uint64_t done) {
        if (options.progress)
            options.progress(done, std::max(done, total));
    };

    writer->header(source.names());
    report(0);
    std::uint64_t rows = 0;
    while (!cancelled(options) && source.next()) {
        writer->row(source.row(), source.columns());
        if (++rows % kReportEvery == 0) {
            if (cancelled(options))
                break;
            report(rows);
        }
    }
    if (cancelled(options))
        return cancelledExport();
    source.release();
    if (!source.unchangedWhileRead()) {
        if (!lastAttempt)
            return std::nullopt;
        throw storeInUse(databasePath, source.writersLog());
    }
    report(rows);
    writer->finish();
    // Writing out a large workbook takes a while after the last row; a
    // cancel pressed meanwhile still means no file.
    if (cancelled(options))
        return cancelledExport();
    part.commit();

    result.status = ExportResult::Status::Done;
    result.rows = rows;
    result.sheets = workbook ? workbook->sheets() : 0;
    result.leftOut = source.leftOut();
    result.message = rows == 1 ? RecordExport::tr("Exported 1 record to %1.").arg(shownTarget)
                               : RecordExport::tr("Exported %1 records to %2.").arg(QString::number(rows), shownTarget);
    return result;
}

} // namespace

std::optional<ExportFormat> formatForPath(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".xlsx"), Qt::CaseInsensitive) && name.size() > 5)
        return ExportFormat::Xlsx;
    if (name.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) && name.size() > 4)
        return ExportFormat::Csv;
    return std::nullopt;
}

QStringList exportExtensions() { return {QStringLiteral(".xlsx"), QStringLiteral(".csv")}; }

QString exportNameFilters()
{
    return RecordExport::tr("Excel workbook (*.xlsx)") + QStringLiteral(";;")
        + RecordExport::tr("CSV, comma-separated, UTF-8 (*.csv)");
}

ExportResult cancelledExport()
{
    ExportResult result;
    result.status = ExportResult::Status::Cancelled;
    result.message = RecordExport::tr("Export cancelled; no file was written.");
    return result;
}

QString leftOutNotice(std::uint64_t rows)
{
    constexpr std::uint64_t most = std::numeric_limits<int>::max();
    return RecordExport::tr("%n record(s) without a valid time of reception were left out of the range; an export of "
                            "all records includes them.",
                            nullptr, int(std::min(rows, most)));
}

ExportResult exportRecords(const QString& databasePath, const QString& outputPath, const ExportOptions& options)
{
    ExportResult result;
    try {
        const std::optional<ExportFormat> format = formatForPath(outputPath);
        if (!format)
            throw Failure {RecordExport::tr("Cannot export to %1: the file name must end in %2.")
                               .arg(shown(outputPath), exportExtensions().join(RecordExport::tr(" or ")))};
        const QFileInfo target(outputPath);
        if (target.isDir())
            throw Failure {
                RecordExport::tr("Cannot export to %1: it is a folder. Choose a file name.").arg(shown(outputPath))};

        // A store read without locks is read again when a writer came meanwhile.
        for (int attempt = 1;; ++attempt) {
            if (std::optional<ExportResult> done
                = writeOnce(databasePath, target, *format, options, attempt == kReadAttempts))
                return *done;
        }
    } catch (const Failure& failure) {
        result = ExportResult {};
        result.message = failure.message;
    } catch (const sqlite::Error& e) {
        result = ExportResult {};
        result.message = RecordExport::tr("Export failed: %1.").arg(e.message());
    } catch (const std::exception& e) {
        result = ExportResult {};
        result.message = RecordExport::tr("Export failed: %1.").arg(QString::fromLocal8Bit(e.what()));
    }
    return result;
}

} // namespace tarnwick::spreadsheet
