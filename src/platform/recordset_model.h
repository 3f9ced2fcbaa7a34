#pragma once

#include <QAbstractTableModel>
#include <QPointer>

#include "recordset.h"
#include "row_cache.h"

namespace tarnwick {

// The grid's binding: a lazy table model over a record set. It reads only the
// pages the view asks for, keeps a few of them, and learns of new rows from
// the record set, so an append inserts rows instead of resetting the view.
class RecordsetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr std::size_t kCachedPages = 32;

    explicit RecordsetModel(Recordset* recordset, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    std::size_t cachedPages() const { return cache_.size(); }

private:
    void reload();
    const Row* rowAt(int row) const;

    QPointer<Recordset> recordset_;
    int rows_ = 0;
    int columns_ = 0;
    QStringList headers_;
    mutable RowCache cache_ {kCachedPages};
};

} // namespace tarnwick
