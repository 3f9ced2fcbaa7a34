#include "datagrid.h"

#include <QHeaderView>
#include <QScrollBar>

#include "adodc.h"
#include "control_error.h"
#include "recordset_model.h"

namespace tarnwick {

bool GridColumn::Visible() const { return !grid_.isColumnHidden(index_); }

void GridColumn::setVisible(bool visible)
{
    if (!grid_.model() || index_ < 0 || index_ >= grid_.model()->columnCount())
        throw ControlError(QStringLiteral("The grid has no column %1").arg(index_));
    grid_.setColumnHidden(index_, !visible);
}

int GridColumn::Width() const { return grid_.columnWidth(index_); }

void GridColumn::setWidth(int width)
{
    if (!grid_.model() || index_ < 0 || index_ >= grid_.model()->columnCount())
        throw ControlError(QStringLiteral("The grid has no column %1").arg(index_));
    grid_.setColumnWidth(index_, width);
}

DataGrid::DataGrid(QWidget* parent) : QTableView(parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setWordWrap(false);
    // Uniform rows let the view place a million of them without measuring any.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
}

void DataGrid::setDataSource(Adodc* source)
{
    if (!source)
        throw ControlError(QStringLiteral("The grid needs a data source"));
    source_ = source;
    auto* old = model_;
    model_ = new RecordsetModel(source->recordsetObject(), this);
    connect(model_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        const QScrollBar* bar = verticalScrollBar();
        followEnd_ = bar->value() == bar->maximum();
    });
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (followEnd_)
            scrollToBottom();
    });
    setModel(model_);
    delete old;
}

void DataGrid::Refresh() { viewport()->update(); }

} // namespace tarnwick
