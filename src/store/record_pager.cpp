#include "store/record_pager.h"

#include <sqlite3.h>

namespace tarnwick {

void RecordPager::read(const QString& table)
{
    table_ = table;
    open_ = false;
    try {
        loadFields();
        if (!(indexStamp_ && indexTable_ == table_ && *indexStamp_ == currentStamp()))
            rebuildIndex();
    } catch (...) {
        fieldNames_.clear();
        pageQuery_ = sqlite::Stmt();
        index_.clear();
        indexStamp_.reset();
        throw;
    }
    open_ = true;
}

void RecordPager::close()
{
    open_ = false;
    pageQuery_ = sqlite::Stmt();
    fieldNames_.clear();
}

void RecordPager::forgetIndex()
{
    index_.clear();
    indexStamp_.reset();
    indexTable_.clear();
}

void RecordPager::loadFields()
{
    pageQuery_ = sqlite::Stmt();
    const QString table = sqlite::quoteIdentifier(table_);
    sqlite::Stmt probe(db_, QStringLiteral("SELECT * FROM %1 LIMIT 0").arg(table));
    QStringList names;
    for (int i = 0; i < probe.columnCount(); ++i)
        names << probe.columnName(i);
    fieldNames_ = names;
    pageQuery_ = sqlite::Stmt(
        db_, QStringLiteral("SELECT * FROM %1 WHERE _rowid_ >= ?1 ORDER BY _rowid_ LIMIT ?2").arg(table));
}

RecordPager::Stamp RecordPager::currentStamp() const
{
    Stamp stamp;
    sqlite::Stmt data(db_, QStringLiteral("PRAGMA data_version"));
    if (data.step())
        stamp.dataVersion = data.columnInt64(0);
    data.reset();
    sqlite::Stmt schema(db_, QStringLiteral("PRAGMA schema_version"));
    if (schema.step())
        stamp.schemaVersion = schema.columnInt64(0);
    schema.reset();
    stamp.ownChanges = sqlite3_total_changes64(db_.handle());
    return stamp;
}

void RecordPager::restampAfterOwnChange()
{
    // This connection's own commits leave data_version alone, so an earlier
    // commit by another program still shows at the next read; only the own
    // change count moves on, and reading it costs no statement.
    if (indexStamp_)
        indexStamp_->ownChanges = sqlite3_total_changes64(db_.handle());
}

void RecordPager::emptied()
{
    index_.clear();
    restampAfterOwnChange();
}

void RecordPager::rebuildIndex()
{
    indexStamp_.reset();
    index_.clear();
    const QString table = sqlite::quoteIdentifier(table_);
    // One snapshot for all the reads below, so another program's write
    // between them cannot make a table with gaps look like one without.
    db_.exec("SAVEPOINT rowid_index");
    try {
        // A table that was only ever appended to has no gaps in its rowids;
        // then the row count and the smallest rowid place every page, and a
        // million rows are indexed without reading one of them: count(*)
        // goes by the b-tree's pages, min and max by its edges.
        sqlite::Stmt count(db_, QStringLiteral("SELECT count(*) FROM %1").arg(table));
        count.step();
        const std::int64_t rows = count.columnInt64(0);
        count.reset();
        sqlite::Stmt lowest(db_, QStringLiteral("SELECT min(_rowid_) FROM %1").arg(table));
        lowest.step();
        const std::int64_t first = lowest.columnInt64(0);
        lowest.reset();
        sqlite::Stmt highest(db_, QStringLiteral("SELECT max(_rowid_) FROM %1").arg(table));
        highest.step();
        const std::int64_t last = highest.columnInt64(0);
        highest.reset();
        if (rows == 0 || last - first + 1 == rows) {
            index_.assignDense(first, rows);
        } else {
            sqlite::Stmt rowids(db_, QStringLiteral("SELECT _rowid_ FROM %1 ORDER BY _rowid_").arg(table));
            while (rowids.step())
                index_.append(rowids.columnInt64(0));
        }
    } catch (...) {
        index_.clear();
        try {
            db_.exec("ROLLBACK TO rowid_index");
            db_.exec("RELEASE rowid_index");
        } catch (...) {
        }
        throw;
    }
    db_.exec("RELEASE rowid_index");
    indexStamp_ = currentStamp();
    indexTable_ = table_;
}

RowPage RecordPager::fetchPage(std::int64_t page)
{
    RowPage rows;
    if (!open_)
        return rows;
    const int wanted = index_.rowsInPage(page);
    if (wanted == 0)
        return rows;
    rows.reserve(std::size_t(wanted));
    pageQuery_.bind(1, index_.pageStart(page));
    pageQuery_.bind(2, std::int64_t(wanted));
    try {
        const int columns = pageQuery_.columnCount();
        while (pageQuery_.step()) {
            Row row;
            row.reserve(std::size_t(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(pageQuery_.column(c));
            rows.push_back(std::move(row));
        }
    } catch (...) {
        pageQuery_.reset();
        throw;
    }
    pageQuery_.reset();
    return rows;
}

} // namespace tarnwick
