#include "spreadsheet_export/record_source.h"

#include <algorithm>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include "record/record_layout.h"
#include "record/record_time.h"
#include "spreadsheet_export/record_export.h"
#include "spreadsheet_export/sheet_writer.h"

namespace tarnwick::spreadsheet::detail {

namespace {

// A reader waits this long for a writer that holds the WAL index briefly
// (recovery, checkpoint) instead of failing the whole export.
constexpr const char* kBusyTimeoutSql = "PRAGMA busy_timeout = 5000";

// The time field's time of reception as 14 digits, NULL for none; ranges
// compare these, so a text that only looks like a time in a text
// comparison ("abc", a blank before the digits) is in no range.
constexpr const char* kTimeFunction = "tarnwick_reception_time";

// The ends of an open range: below and above every time of 14 digits.
const QString kEarliest = QStringLiteral("00000000000000");
const QString kLatest = QStringLiteral("99999999999999");

QString table() { return sqlite::quoteIdentifier(QString::fromLatin1(record::kTable)); }

// kTimeFunction: the field's text as SQLite gives it when that is a time
// (readReceptionTime), read in place; this runs for every row.
void receptionTimeOf(sqlite3_context* context, int, sqlite3_value** values)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const int size = sqlite3_value_bytes(values[0]);
    if (text && readReceptionTime(QByteArrayView(text, size)))
        sqlite3_result_text(context, text, size, SQLITE_TRANSIENT);
    else
        sqlite3_result_null(context);
}

bool exists(const QString& path)
{
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

Failure storeInUse(const QString& path, const QString& log)
{
    const QString name = QFileInfo(path).fileName();
    return Failure {
        RecordExport::tr("%1 is in use by another program, and this folder is not writable for you, so it "
                         "cannot be read safely: copy %2 first, together with %3 if it is there, to a "
                         "folder you may write and export it there, or export once the other program has "
                         "ended.")
            .arg(shown(path), name, log.isEmpty() ? name + QStringLiteral("-wal") : QFileInfo(log).fileName())};
}

RecordSource::RecordSource(const QString& path, const TimeRange& range) : path_(path), range_(range)
{
    bool opened = false;
    try {
        db_ = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        opened = true;
        read();
        return;
    } catch (const sqlite::Error& e) {
        const Failure failure = opened ? readFailure(e) : openFailure(e);
        // A read-only connection to a store in WAL mode needs the store's
        // shared memory file, which only a folder one may write can take.
        const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
        if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) == 0)
            throw failure;
        if (const QString log = writersLog(); !log.isEmpty())
            throw storeInUse(path, log);
        // A writer in WAL mode keeps its -wal beside the store as long as it
        // has it open, so no writer has it open now.
        unlockedState_ = stateOf(path);
        if (!unlockedState_)
            throw failure;
        rows_ = sqlite::Stmt();
        db_.close();
        try {
            db_ = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnlyUnchanging);
            read();
        } catch (const sqlite::Error&) {
            throw failure;
        }
    }
}

void RecordSource::read()
{
    db_.exec(kBusyTimeoutSql);
    // For this connection's statements only; the file's views and triggers cannot call it.
    const int rc = sqlite3_create_function_v2(db_.handle(), kTimeFunction, 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                              receptionTimeOf, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sqlite::Error(QString::fromUtf8(sqlite3_errmsg(db_.handle())), rc);
    // Every statement below reads the same snapshot; rows committed
    // by other connections from here on are not part of the export.
    db_.exec("BEGIN");
    readDefinition();
    prepareRows();
}

QString RecordSource::writersLog() const
{
    for (const char* suffix : {"-wal", "-journal"}) {
        const QString log = path_ + QLatin1String(suffix);
        if (exists(log))
            return log;
    }
    return QString();
}

std::optional<RecordSource::FileState> RecordSource::stateOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileState {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size), ns(st.st_mtim),
                      ns(st.st_ctim)};
}

bool RecordSource::unchangedWhileRead() const
{
    if (!unlockedState_)
        return true;
    return writersLog().isEmpty() && stateOf(path_) == unlockedState_;
}

bool RecordSource::next()
{
    try {
        return rows_.step();
    } catch (const sqlite::Error& e) {
        throw readFailure(e);
    }
}

void RecordSource::release()
{
    rows_ = sqlite::Stmt();
    db_.close();
}

Failure RecordSource::openFailure(const sqlite::Error& e) const
{
    return Failure {
        RecordExport::tr("Cannot open the database %1: %2. Check that the file exists and that you may read it.")
            .arg(shown(path_), e.message())};
}

Failure RecordSource::readFailure(const sqlite::Error& e) const
{
    return Failure {RecordExport::tr("Cannot read the records from %1: %2.").arg(shown(path_), e.message())};
}

void RecordSource::readDefinition()
{
    sqlite::Stmt info(db_, QStringLiteral("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
    info.bind(1, QVariant(QString::fromLatin1(record::kTable)));
    QStringList all;
    while (info.step())
        all << info.column(0).toString();
    if (all.isEmpty())
        throw Failure {RecordExport::tr("The database %1 has no table \"%2\"; it does not hold test records.")
                           .arg(shown(path_), QString::fromLatin1(record::kTable))};
    if (all.size() < 2)
        throw Failure {RecordExport::tr("The table \"%2\" in %1 has no fields to export.")
                           .arg(shown(path_), QString::fromLatin1(record::kTable))};
    allNames_ = all;
    // Fields by position: the row key is not exported, the record's fields are.
    names_ = all.mid(record::kFirstRecordField, record::kRecordFieldCount);

    // A view and a table declared WITHOUT ROWID have no rowid to order by;
    // they keep their own order.
    sqlite::Stmt kind(db_, QStringLiteral("SELECT type, wr FROM pragma_table_list(?1) WHERE schema = 'main'"));
    kind.bind(1, QVariant(QString::fromLatin1(record::kTable)));
    if (kind.step())
        hasRowid_ = kind.column(0).toString() != QLatin1String("view") && kind.columnInt64(1) == 0;

    // One pass counts the rows in range and those no range can hold.
    const QString count = range_.isAll()
        ? QStringLiteral("SELECT count(*), 0 FROM ") + table()
        : QStringLiteral("SELECT count(*) FILTER (WHERE t BETWEEN ?1 AND ?2), count(*) FILTER (WHERE t IS NULL) "
                         "FROM (SELECT %1(%2) AS t FROM %3)")
              .arg(QLatin1String(kTimeFunction), sqlite::quoteIdentifier(names_.at(kTimeColumn)), table());
    sqlite::Stmt counts(db_, count);
    bindRange(counts);
    if (counts.step()) {
        total_ = std::uint64_t(std::max<std::int64_t>(0, counts.columnInt64(0)));
        leftOut_ = std::uint64_t(std::max<std::int64_t>(0, counts.columnInt64(1)));
    }
}

QString RecordSource::whereClause() const
{
    // Field 1 holds the time; the bounds are bound, never spliced.
    if (range_.isAll())
        return QString();
    return QStringLiteral(" WHERE %1(%2) BETWEEN ?1 AND ?2")
        .arg(QLatin1String(kTimeFunction), sqlite::quoteIdentifier(names_.at(kTimeColumn)));
}

void RecordSource::bindRange(sqlite::Stmt& statement) const
{
    if (range_.isAll())
        return;
    statement.bind(1, QVariant(range_.from.isEmpty() ? kEarliest : range_.from));
    statement.bind(2, QVariant(range_.to.isEmpty() ? kLatest : range_.to));
}

void RecordSource::prepareRows()
{
    QStringList fields;
    for (const QString& name : names_)
        fields << sqlite::quoteIdentifier(name);
    QString select = QStringLiteral("SELECT ") + fields.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") + table()
        + whereClause();
    const QString order = hasRowid_ ? rowidName() : QString();
    if (!order.isEmpty())
        select += QStringLiteral(" ORDER BY ") + order;
    rows_ = sqlite::Stmt(db_, select);
    bindRange(rows_);
}

// A field of the table may take any of the rowid's names for itself.
QString RecordSource::rowidName() const
{
    for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
        if (!allNames_.contains(QLatin1String(candidate), Qt::CaseInsensitive))
            return QLatin1String(candidate);
    }
    return QString();
}

} // namespace tarnwick::spreadsheet::detail
