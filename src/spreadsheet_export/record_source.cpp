#include "record_source.h"

#include <algorithm>

#include <QVariant>

#include "control_error.h"
#include "record_export.h"
#include "record_layout.h"
#include "sheet_writer.h"

namespace tarnwick::spreadsheet::detail {

namespace {

// A reader waits this long for a writer that holds the WAL index briefly
// (recovery, checkpoint) instead of failing the whole export.
constexpr const char* kBusyTimeoutSql = "PRAGMA busy_timeout = 5000";

QString table() { return sqlite::quoteIdentifier(QString::fromLatin1(record::kTable)); }

} // namespace

RecordSource::RecordSource(const QString& path, const TimeRange& range) : path_(path), range_(range)
{
    try {
        db_ = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    } catch (const ControlError& e) {
        throw Failure{RecordExport::tr("Cannot open the database %1: %2. Check that the file exists and that you may read it.")
                          .arg(shown(path), e.message())};
    }
    try {
        db_.exec(kBusyTimeoutSql);
        // Every statement below reads the same snapshot; rows committed
        // by other connections from here on are not part of the export.
        db_.exec("BEGIN");
        readDefinition();
        prepareRows();
    } catch (const ControlError& e) {
        throw readFailure(e);
    }
}

bool RecordSource::next()
{
    try {
        return rows_.step();
    } catch (const ControlError& e) {
        throw readFailure(e);
    }
}

void RecordSource::release()
{
    rows_ = sqlite::Stmt();
    db_.close();
}

Failure RecordSource::readFailure(const ControlError& e) const
{
    return Failure{RecordExport::tr("Cannot read the records from %1: %2.").arg(shown(path_), e.message())};
}

void RecordSource::readDefinition()
{
    sqlite::Stmt info(db_, QStringLiteral("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
    info.bind(1, QVariant(QString::fromLatin1(record::kTable)));
    QStringList all;
    while (info.step())
        all << info.column(0).toString();
    if (all.isEmpty())
        throw Failure{RecordExport::tr("The database %1 has no table \"%2\"; it does not hold test records.")
                          .arg(shown(path_), QString::fromLatin1(record::kTable))};
    if (all.size() < 2)
        throw Failure{RecordExport::tr("The table \"%2\" in %1 has no fields to export.")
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

    sqlite::Stmt count(db_, QStringLiteral("SELECT count(*) FROM ") + table() + whereClause());
    bindRange(count);
    if (count.step())
        total_ = std::uint64_t(std::max<std::int64_t>(0, count.columnInt64(0)));
}

QString RecordSource::whereClause() const
{
    // Field 1 holds the time text; the bounds are bound, never spliced.
    const QString time = sqlite::quoteIdentifier(names_.at(kTimeColumn));
    QStringList terms;
    if (!range_.from.isEmpty())
        terms << time + QStringLiteral(" >= ?1");
    if (!range_.to.isEmpty())
        terms << time + QStringLiteral(" <= ?2");
    return terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
}

void RecordSource::bindRange(sqlite::Stmt& statement) const
{
    if (!range_.from.isEmpty())
        statement.bind(1, QVariant(range_.from));
    if (!range_.to.isEmpty())
        statement.bind(2, QVariant(range_.to));
}

void RecordSource::prepareRows()
{
    QStringList fields;
    for (const QString& name : names_)
        fields << sqlite::quoteIdentifier(name);
    QString select = QStringLiteral("SELECT ") + fields.join(QStringLiteral(", ")) + QStringLiteral(" FROM ") +
                     table() + whereClause();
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
