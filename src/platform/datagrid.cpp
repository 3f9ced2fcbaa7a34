#include "datagrid.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QScrollBar>

#include "adodc.h"
#include "control_error.h"
#include "recordset_model.h"

namespace tarnwick {

namespace {

// Draws a cell's text in one call. The style's item layout (icon, check box,
// eliding, focus frame) costs most of a paint, and a grid that repaints as
// rows arrive needs none of it.
class PlainCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        if (selected)
            painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));
        const QVariant value = index.data(Qt::DisplayRole);
        if (!value.isValid())
            return;
        const QVariant alignment = index.data(Qt::TextAlignmentRole);
        const int flags = alignment.isValid() ? alignment.toInt() : int(Qt::AlignLeft | Qt::AlignVCenter);
        painter->save();
        painter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(option.rect.adjusted(3, 0, -3, 0), flags | Qt::TextSingleLine, displayText(value, option.locale));
        painter->restore();
    }
};

} // namespace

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
    setItemDelegate(new PlainCellDelegate(this));
    // Uniform rows let the view place a million of them without measuring any.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // Row numbers are no field of the table, and a header of a million
    // numbered sections is measured anew whenever rows arrive.
    verticalHeader()->hide();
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
