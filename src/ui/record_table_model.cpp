/*
 * Serves the store's records to a view page by page, through a cache that is filled when a cell is
 * asked for. Two counts drive it: known_ follows each append the store reports, while rows_ is
 * what the view has been told and moves only in announce() or reload(). Appends close together are
 * gathered by a timer into one insertion. A reset of the store, or an append that does not
 * continue known_, drops the cache and reads the counts and headers anew.
 */
#include "ui/record_table_model.h"

#include "record/record_layout.h"
#include "record/record_text.h"
#include "record/test_record.h"

#include <limits>

namespace tarnwick {

namespace {

// The store counts rows in 64 bits, a Qt model in int: past 2147483647 rows only the first that
// many are shown.
int clampRows(std::int64_t rows) { return int(std::min<std::int64_t>(rows, std::numeric_limits<int>::max())); }

} // namespace

RecordTableModel::RecordTableModel(RecordStore* store, QObject* parent) : QAbstractTableModel(parent), store_(store)
{
    // Without a store nothing is connected and the table stays empty, with no rows and no columns.
    if (!store_)
        return;
    connect(store_, &RecordStore::aboutToReset, this, [this] { beginResetModel(); });
    connect(store_, &RecordStore::resetDone, this, [this] {
        reload();
        endResetModel();
    });
    announceTimer_.setSingleShot(true);
    connect(&announceTimer_, &QTimer::timeout, this, &RecordTableModel::announce);
    connect(store_, &RecordStore::rowsAppended, this, [this](std::int64_t first, std::int64_t count) {
        if (first != known_ || count <= 0) {
            // Out of step with the store: start over rather than show wrong rows.
            beginResetModel();
            reload();
            endResetModel();
            return;
        }
        // With 100 rows known, a batch of 5 starting at 100 makes this 105. The view hears of them
        // only through announce().
        known_ = first + count;
        // The pending announcement will cover everything up to known_, this batch included.
        if (announceTimer_.isActive())
            return;
        // No announcement since the last reload counts as a full interval, so the batch goes out
        // at once. If 80 ms have passed, the timer waits the other 170.
        const qint64 since = sinceAnnounce_.isValid() ? sinceAnnounce_.elapsed() : kAnnounceIntervalMs;
        if (since >= kAnnounceIntervalMs)
            announce();
        else
            announceTimer_.start(int(kAnnounceIntervalMs - since));
    });
    reload();
}

void RecordTableModel::announce()
{
    announceTimer_.stop();
    const int last = clampRows(known_) - 1;
    // Nothing new, or the int limit is reached: an empty range must not be passed to
    // beginInsertRows.
    if (last < rows_)
        return;
    beginInsertRows(QModelIndex(), rows_, last);
    // The page that held the old last rows is now incomplete.
    const std::int64_t grown = std::int64_t(rows_ == 0 ? 0 : rows_ - 1) / RecordStore::kPageRows;
    // Copied before the erase below removes it from the cache. rowAt falls back on this copy if
    // the page cannot be read again.
    if (const RowPage* old = cache_.find(grown))
        grownPage_.emplace(grown, *old);
    cache_.erase(grown);
    rows_ = last + 1;
    endInsertRows();
    sinceAnnounce_.start();
}

void RecordTableModel::reload()
{
    // A reset redraws the view anyway; the next rows need not wait for it.
    announceTimer_.stop();
    sinceAnnounce_.invalidate();
    cache_.clear();
    grownPage_.reset();
    if (store_ && store_->isOpen()) {
        known_ = store_->rowCount();
        rows_ = clampRows(known_);
        headers_ = store_->fieldNames();
        columns_ = int(headers_.size());
    } else {
        known_ = 0;
        rows_ = 0;
        columns_ = 0;
        headers_.clear();
    }
}

int RecordTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int RecordTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

// The pointer leads into cache_ or grownPage_, so use it at once and do not keep it across another
// call. Null means there is no row to show: the store is closed, the read failed with no copy
// kept, or the page is shorter than expected.
const Row* RecordTableModel::rowAt(int row) const
{
    if (!store_ || !store_->isOpen())
        return nullptr;
    const std::int64_t page = row / RecordStore::kPageRows;
    const RowPage* rows = cache_.find(page);
    if (!rows) {
        try {
            rows = &cache_.insert(page, store_->fetchPage(page));
            if (grownPage_ && grownPage_->first == page)
                grownPage_.reset();
        } catch (const StoreError&) {
            // A read that fails (file locked for a moment) shows the rows
            // already read, and empty cells for the others; the next paint
            // asks again.
            if (!grownPage_ || grownPage_->first != page)
                return nullptr;
            rows = &grownPage_->second;
        }
    }
    const auto offset = std::size_t(row % RecordStore::kPageRows);
    // The kept copy lacks the rows appended since, so a row beyond its end gives null and not a
    // read past the end.
    return offset < rows->size() ? &(*rows)[offset] : nullptr;
}

QVariant RecordTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    // Other roles are turned away before rowAt, so a view asking for fonts or icons never causes a
    // page read.
    if (role != Qt::DisplayRole && role != Qt::TextAlignmentRole && role != FailedRole)
        return QVariant();
    const Row* row = rowAt(index.row());
    if (!row || std::size_t(index.column()) >= row->size())
        return QVariant();
    if (role == FailedRole)
        return std::size_t(record::FieldResult) < row->size() && isFailVerdict((*row)[record::FieldResult]);
    const QVariant& value = (*row)[std::size_t(index.column())];
    if (role == Qt::TextAlignmentRole) {
        // Judged by the stored type, before shownField turns the value into what is displayed.
        const bool number = value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
        return QVariant::fromValue(Qt::Alignment((number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    // As people read them; the stored values stay as they are.
    return shownField(index.column(), value);
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    if (orientation == Qt::Horizontal)
        return section >= 0 && section < headers_.size() ? QVariant(headers_.at(section)) : QVariant();
    return section + 1;
}

Qt::ItemFlags RecordTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

} // namespace tarnwick
