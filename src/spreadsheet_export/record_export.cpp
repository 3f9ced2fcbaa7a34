#include "record_export.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <xlsxwriter.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QVariant>

#include "control_error.h"
#include "sqlite_db.h"

namespace tarnwick::spreadsheet {

namespace {

// Often enough that a cancel is felt at once, seldom enough to cost nothing.
constexpr std::uint64_t kReportEvery = 4096;

// A reader waits this long for a writer that holds the WAL index briefly
// (recovery, checkpoint) instead of failing the whole export.
constexpr const char* kBusyTimeoutSql = "PRAGMA busy_timeout = 5000";

// Excel refuses longer cell texts; the CSV file keeps them whole.
constexpr qsizetype kMaxCellChars = 32767;

QString tr(const char* text) { return QCoreApplication::translate("RecordExport", text); }

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

// Carries a finished operator message out of the export's steps.
struct Failure {
    QString message;
};

QByteArray shortestNumber(double value)
{
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc())
        return QByteArray::number(value, 'g', 17);
    return QByteArray(buffer.data(), qsizetype(end - buffer.data()));
}

// Bytes stored as a BLOB are shown as text when they are text; otherwise as hex.
QByteArray blobText(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() == bytes)
        return bytes;
    return bytes.toHex().toUpper();
}

bool asciiDigits(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The time text the row writer stores: "yyyyMMddhhmmss". Excel's calendar
// starts in 1900, so earlier years stay text as well.
std::optional<lxw_datetime> parseTimeText(const QString& text)
{
    if (text.size() != 14 || !asciiDigits(text))
        return std::nullopt;
    const auto part = [&text](qsizetype from, qsizetype length) { return text.mid(from, length).toInt(); };
    const int year = part(0, 4), month = part(4, 2), day = part(6, 2);
    const int hour = part(8, 2), minute = part(10, 2), second = part(12, 2);
    if (year < 1900 || !QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return lxw_datetime{year, month, day, hour, minute, double(second)};
}

// The snapshot of the table, read through a connection of the export's own.
class RecordSource {
public:
    explicit RecordSource(const QString& path) : path_(path)
    {
        try {
            db_ = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        } catch (const ControlError& e) {
            throw Failure{tr("Cannot open the database %1: %2. Check that the file exists and that you may read it.")
                              .arg(shown(path), e.message())};
        }
        try {
            db_.exec(kBusyTimeoutSql);
            // Every statement below reads the same snapshot; rows committed
            // by other connections from here on are not part of the export.
            db_.exec("BEGIN");
            readFields();
            prepareRows();
        } catch (const ControlError& e) {
            throw readFailure(e);
        }
    }

    const QStringList& names() const { return names_; }
    std::uint64_t total() const { return total_; }
    const sqlite::Stmt& row() const { return rows_; }
    int columns() const { return int(names_.size()); }

    bool next()
    {
        try {
            return rows_.step();
        } catch (const ControlError& e) {
            throw readFailure(e);
        }
    }

    // Lets writers on other connections checkpoint past the snapshot again.
    void release()
    {
        rows_ = sqlite::Stmt();
        db_.close();
    }

private:
    Failure readFailure(const ControlError& e) const
    {
        return Failure{tr("Cannot read the records from %1: %2.").arg(shown(path_), e.message())};
    }

    void readFields()
    {
        sqlite::Stmt info(db_, QStringLiteral("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
        info.bind(1, QVariant(QString::fromLatin1(kRecordTable)));
        QStringList all;
        while (info.step())
            all << info.column(0).toString();
        if (all.isEmpty())
            throw Failure{tr("The database %1 has no table \"%2\"; it does not hold test records.")
                              .arg(shown(path_), QString::fromLatin1(kRecordTable))};
        if (all.size() < 2)
            throw Failure{tr("The table \"%2\" in %1 has no fields to export.")
                              .arg(shown(path_), QString::fromLatin1(kRecordTable))};
        allNames_ = all;
        // Fields by position: 0 is the row key, 1 to 6 are the record.
        names_ = all.mid(1, 6);

        sqlite::Stmt count(db_, QStringLiteral("SELECT count(*) FROM ") + table());
        if (count.step())
            total_ = std::uint64_t(std::max<std::int64_t>(0, count.columnInt64(0)));
    }

    void prepareRows()
    {
        QStringList fields;
        for (const QString& name : names_)
            fields << sqlite::quoteIdentifier(name);
        const QString select = QStringLiteral("SELECT ") + fields.join(QStringLiteral(", ")) +
                               QStringLiteral(" FROM ") + table();
        const QString order = rowidName();
        if (!order.isEmpty()) {
            try {
                rows_ = sqlite::Stmt(db_, select + QStringLiteral(" ORDER BY ") + order);
                return;
            } catch (const ControlError& e) {
                // A table without rowid (or a view) has only its own order.
                if (!e.message().contains(QLatin1String("no such column")))
                    throw;
            }
        }
        rows_ = sqlite::Stmt(db_, select);
    }

    // A field of the table may take any of the rowid's names for itself.
    QString rowidName() const
    {
        for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
            if (!allNames_.contains(QLatin1String(candidate), Qt::CaseInsensitive))
                return QLatin1String(candidate);
        }
        return QString();
    }

    static QString table() { return sqlite::quoteIdentifier(QString::fromLatin1(kRecordTable)); }

    QString path_;
    sqlite::Db db_;
    sqlite::Stmt rows_;
    QStringList allNames_;
    QStringList names_;
    std::uint64_t total_ = 0;
};

// The file being written, beside the chosen name until it is complete.
class PartFile {
public:
    explicit PartFile(const QFileInfo& target) : target_(target.absoluteFilePath())
    {
        const QString dir = target.absolutePath();
        for (int attempt = 0; attempt < 20; ++attempt) {
            const QString candidate = QStringLiteral("%1/%2.%3.part")
                                          .arg(dir, target.fileName(),
                                               QString::number(QRandomGenerator::global()->generate(), 36));
            QFile file(candidate);
            // Created new so the permissions follow the umask like any file the operator makes.
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                path_ = candidate;
                return;
            }
            if (!QFileInfo::exists(candidate))
                throw Failure{tr("Cannot write to the folder %1: %2. Choose a folder where you may create files.")
                                  .arg(shown(dir), file.errorString())};
        }
        throw Failure{tr("Cannot create a file in the folder %1. Choose another folder.").arg(shown(dir))};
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
            throw Failure{tr("Cannot save %1: %2. Check that the name is not in use by a folder or a read-only file.")
                              .arg(shown(target_), QString::fromLocal8Bit(ec.message().c_str()))};
        path_.clear();
    }

private:
    QString target_;
    QString path_;
};

class SheetWriter {
public:
    virtual ~SheetWriter() = default;
    virtual void header(const QStringList& names) = 0;
    // Writes the current row of source, whose column 0 is the time field.
    virtual void row(const sqlite::Stmt& source, int columns) = 0;
    virtual void finish() = 0;
};

class CsvWriter final : public SheetWriter {
public:
    CsvWriter(const QString& path, const QString& shownPath) : file_(path), shownPath_(shownPath)
    {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail();
        // Spreadsheet programs read the file as UTF-8 only with the mark.
        put(QByteArrayLiteral("\xEF\xBB\xBF"));
    }

    void header(const QStringList& names) override
    {
        line_.clear();
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (i > 0)
                line_ += ',';
            appendText(names[i].toUtf8());
        }
        endLine();
    }

    void row(const sqlite::Stmt& source, int columns) override
    {
        line_.clear();
        for (int i = 0; i < columns; ++i) {
            if (i > 0)
                line_ += ',';
            const QVariant value = source.column(i);
            switch (value.typeId()) {
            case QMetaType::UnknownType:
                break;
            case QMetaType::LongLong:
                line_ += QByteArray::number(value.toLongLong());
                break;
            case QMetaType::Double:
                line_ += shortestNumber(value.toDouble());
                break;
            case QMetaType::QByteArray:
                appendText(blobText(value.toByteArray()));
                break;
            default:
                appendText(value.toString().toUtf8());
                break;
            }
        }
        endLine();
    }

    void finish() override
    {
        if (!file_.flush())
            fail();
        file_.close();
        if (file_.error() != QFileDevice::NoError)
            fail();
    }

private:
    // Quoted as RFC 4180 asks; an empty text is quoted so it differs from an
    // empty (NULL) field. A text a spreadsheet would run as a formula gets a
    // leading apostrophe, inside quotes, and is shown as the text it is.
    void appendText(const QByteArray& text)
    {
        const bool formula = !text.isEmpty() && QByteArrayView("=+-@\t\r").contains(text.front());
        const bool quote = formula || text.isEmpty() || text.contains(',') || text.contains('"') ||
                           text.contains('\r') || text.contains('\n');
        if (!quote) {
            line_ += text;
            return;
        }
        line_ += '"';
        if (formula)
            line_ += '\'';
        for (const char c : text) {
            if (c == '"')
                line_ += '"';
            line_ += c;
        }
        line_ += '"';
    }

    void endLine()
    {
        line_ += "\r\n";
        put(line_);
    }

    void put(const QByteArray& bytes)
    {
        if (file_.write(bytes) != bytes.size())
            fail();
    }

    [[noreturn]] void fail()
    {
        throw Failure{tr("Cannot write %1: %2. Check that the disk has free space and that you may write there.")
                          .arg(shownPath_, file_.errorString())};
    }

    QFile file_;
    QString shownPath_;
    QByteArray line_;
};

class XlsxWriter final : public SheetWriter {
public:
    XlsxWriter(const QString& path, const QString& shownPath, std::uint64_t rowsPerSheet, std::uint64_t total)
        : shownPath_(shownPath),
          rowsPerSheet_(std::clamp<std::uint64_t>(rowsPerSheet, 2, kMaxRowsPerSheet)),
          // The library's own scratch files go beside the result, not to a
          // temporary folder that may live in memory.
          tmpdir_(QFile::encodeName(QFileInfo(path).absolutePath())),
          fileName_(QFile::encodeName(path))
    {
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = tmpdir_.data();
        // Only a table of several million rows needs zip64, which some readers lack.
        options.use_zip64 = total > 4 * kMaxRowsPerSheet ? LXW_TRUE : LXW_FALSE;
        book_ = workbook_new_opt(fileName_.constData(), &options);
        if (!book_)
            throw Failure{tr("Cannot start the workbook %1: out of memory.").arg(shownPath_)};
        headerFormat_ = workbook_add_format(book_);
        format_set_bold(headerFormat_);
        dateFormat_ = workbook_add_format(book_);
        format_set_num_format(dateFormat_, "yyyy-mm-dd hh:mm:ss");
    }

    ~XlsxWriter() override
    {
        if (book_)
            lxw_workbook_free(book_);
    }

    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    std::uint64_t sheets() const { return sheets_; }

    void header(const QStringList& names) override
    {
        header_.clear();
        for (const QString& name : names)
            header_.push_back(name.toUtf8());
        startSheet();
    }

    void row(const sqlite::Stmt& source, int columns) override
    {
        if (next_ >= rowsPerSheet_)
            startSheet();
        const auto r = lxw_row_t(next_);
        for (int i = 0; i < columns; ++i) {
            const auto c = lxw_col_t(i);
            const QVariant value = source.column(i);
            switch (value.typeId()) {
            case QMetaType::UnknownType:
                break;
            case QMetaType::LongLong:
                check(worksheet_write_number(sheet_, r, c, double(value.toLongLong()), nullptr));
                break;
            case QMetaType::Double: {
                const double number = value.toDouble();
                // A workbook has no cell for infinity.
                if (std::isfinite(number))
                    check(worksheet_write_number(sheet_, r, c, number, nullptr));
                else
                    writeText(r, c, shortestNumber(number));
                break;
            }
            case QMetaType::QByteArray:
                writeText(r, c, blobText(value.toByteArray()));
                break;
            default: {
                const QString text = value.toString();
                std::optional<lxw_datetime> time;
                if (i == 0)
                    time = parseTimeText(text);
                if (time)
                    check(worksheet_write_datetime(sheet_, r, c, &*time, dateFormat_));
                else
                    writeText(r, c, fitCell(text).toUtf8());
                break;
            }
            }
        }
        ++next_;
    }

    void finish() override
    {
        lxw_workbook* book = std::exchange(book_, nullptr);
        check(workbook_close(book));
    }

private:
    void startSheet()
    {
        sheet_ = workbook_add_worksheet(book_, nullptr);
        if (!sheet_)
            throw Failure{tr("Cannot add sheet %1 to the workbook %2.").arg(QString::number(sheets_ + 1), shownPath_)};
        ++sheets_;
        // Wide enough for "yyyy-mm-dd hh:mm:ss"; the header stays in view.
        check(worksheet_set_column(sheet_, 0, 0, 20, nullptr));
        worksheet_freeze_panes(sheet_, 1, 0);
        for (std::size_t i = 0; i < header_.size(); ++i)
            writeText(0, lxw_col_t(i), header_[i], headerFormat_);
        next_ = 1;
    }

    void writeText(lxw_row_t r, lxw_col_t c, const QByteArray& utf8, lxw_format* format = nullptr)
    {
        check(worksheet_write_string(sheet_, r, c, utf8.constData(), format));
    }

    static QString fitCell(const QString& text)
    {
        if (text.size() <= kMaxCellChars)
            return text;
        qsizetype length = kMaxCellChars;
        if (text.at(length - 1).isHighSurrogate())
            --length;
        return text.left(length);
    }

    void check(lxw_error error) const
    {
        if (error != LXW_NO_ERROR)
            throw Failure{tr("Cannot write the workbook %1: %2. Check that the disk has free space and that you may "
                             "write there.")
                              .arg(shownPath_, QString::fromUtf8(lxw_strerror(error)))};
    }

    QString shownPath_;
    std::uint64_t rowsPerSheet_;
    QByteArray tmpdir_;
    QByteArray fileName_;
    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    lxw_format* headerFormat_ = nullptr;
    lxw_format* dateFormat_ = nullptr;
    std::vector<QByteArray> header_;
    std::uint64_t next_ = 0; // row index on the current sheet
    std::uint64_t sheets_ = 0;
};

bool cancelled(const ExportOptions& options)
{
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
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
    return tr("Excel workbook (*.xlsx)") + QStringLiteral(";;") + tr("CSV, comma-separated, UTF-8 (*.csv)");
}

ExportResult exportRecords(const QString& databasePath, const QString& outputPath, const ExportOptions& options)
{
    ExportResult result;
    try {
        const std::optional<ExportFormat> format = formatForPath(outputPath);
        if (!format)
            throw Failure{tr("Cannot export to %1: the file name must end in %2.")
                              .arg(shown(outputPath), exportExtensions().join(tr(" or ")))};
        const QFileInfo target(outputPath);
        if (target.isDir())
            throw Failure{tr("Cannot export to %1: it is a folder. Choose a file name.").arg(shown(outputPath))};

        RecordSource source(databasePath);
        PartFile part(target);
        const QString shownTarget = shown(target.absoluteFilePath());
        std::unique_ptr<SheetWriter> writer;
        XlsxWriter* workbook = nullptr;
        if (*format == ExportFormat::Xlsx) {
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
        const auto stop = [&result] {
            result.status = ExportResult::Status::Cancelled;
            result.message = tr("Export cancelled; no file was written.");
            return result;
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
            return stop();
        source.release();
        report(rows);
        writer->finish();
        // Writing out a large workbook takes a while after the last row; a
        // cancel pressed meanwhile still means no file.
        if (cancelled(options))
            return stop();
        part.commit();

        result.status = ExportResult::Status::Done;
        result.rows = rows;
        result.sheets = workbook ? workbook->sheets() : 0;
        result.message = rows == 1 ? tr("Exported 1 record to %1.").arg(shownTarget)
                                   : tr("Exported %1 records to %2.").arg(QString::number(rows), shownTarget);
    } catch (const Failure& failure) {
        result = ExportResult{};
        result.message = failure.message;
    } catch (const ControlError& e) {
        result = ExportResult{};
        result.message = tr("Export failed: %1.").arg(e.message());
    } catch (const std::exception& e) {
        result = ExportResult{};
        result.message = tr("Export failed: %1.").arg(QString::fromLocal8Bit(e.what()));
    }
    return result;
}

} // namespace tarnwick::spreadsheet
