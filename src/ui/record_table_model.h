#pragma once

#include <optional>
#include <utility>

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include "store/record_store.h"
#include "store/row_cache.h"

namespace tarnwick {

// The grid's binding: a lazy table model over the store's pages. It reads only the
// pages the view asks for, keeps a few of them, and learns of new rows from
// the store, so an append inserts rows instead of resetting the view.
//
// New rows are announced to the view at most kAnnounceIntervalMs apart: a
// view lays out and repaints on every announcement, which costs far more than
// storing a row, and an operator reads a few updates a second, not one a
// frame. The first rows after a quiet spell are announced at once.
class RecordTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr std::size_t kCachedPages = 32;
    static constexpr int kAnnounceIntervalMs = 250;

    explicit RecordTableModel(RecordStore* store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // True in every cell of a row whose verdict is FAIL, so that a view can
    // mark the whole row. Asked only for the cells a view paints, it costs
    // nothing that grows with the table.
    static constexpr int FailedRole = Qt::UserRole + 1;

    std::size_t cachedPages() const { return cache_.size(); }

    // Announces the rows committed since the last announcement now, on a
    // tick of the caller's (the window's status line), so that the view and
    // whatever shows beside it paint in one pass rather than in two
    // a few milliseconds apart.
    void announce();

private:
    void reload();
    const Row* rowAt(int row) const;

    QPointer<RecordStore> store_;
    int rows_ = 0;
    std::int64_t known_ = 0; // rows the store has committed; rows_ of them announced
    QTimer announceTimer_;
    QElapsedTimer sinceAnnounce_;
    int columns_ = 0;
    QStringList headers_;
    mutable RowCache cache_ {kCachedPages};
    // The page that held the last rows before more were appended, kept
    // until it is read again whole: a read that fails just then (another
    // program renaming the table, say) must not blank rows already shown.
    mutable std::optional<std::pair<std::int64_t, RowPage>> grownPage_;
};

} // namespace tarnwick
