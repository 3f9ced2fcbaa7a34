#include "ui/datagrid.h"

#include "record/record_layout.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "store/record_store.h"
#include "ui/grid_text.h"
#include "ui/record_table_model.h"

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
        // A selected row keeps the highlight's own text colour, which reads on it.
        const QVariant foreground = selected ? QVariant() : index.data(Qt::ForegroundRole);
        painter->setPen(foreground.canConvert<QColor>()
                            ? foreground.value<QColor>()
                            : option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(option.rect.adjusted(3, 0, -3, 0), flags | Qt::TextSingleLine,
                          displayText(value, option.locale));
        painter->restore();
    }
};

} // namespace

bool GridColumn::Visible() const { return !grid_.isColumnHidden(index_); }

void GridColumn::setVisible(bool visible)
{
    if (!grid_.model() || index_ < 0 || index_ >= grid_.model()->columnCount())
        throw GridError(QStringLiteral("The grid has no column %1").arg(index_));
    grid_.setColumnHidden(index_, !visible);
}

DataGrid::DataGrid(QWidget* parent) : QTableView(parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setWordWrap(false);
    // Tab goes on to the next control, as everywhere else in the window;
    // the arrow keys move within the grid.
    setTabKeyNavigation(false);
    setItemDelegate(new PlainCellDelegate(this));
    // Uniform rows let the view place a million of them without measuring any.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // Row numbers are no field of the table, and a header of a million
    // numbered sections is measured anew whenever rows arrive.
    verticalHeader()->hide();
}

void DataGrid::setDataSource(RecordStore* store)
{
    if (!store)
        throw GridError(QStringLiteral("The grid needs a data source"));
    auto* old = model_;
    model_ = new RecordTableModel(store, this);
    setModel(model_);
    // Connected after setModel, so these run after the view and its header
    // have taken the new rows in: scrolling before that would scroll to the
    // old end.
    connect(model_, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        const QScrollBar* bar = verticalScrollBar();
        followEnd_ = bar->value() == bar->maximum();
    });
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (followEnd_)
            scrollToBottom();
    });
    delete old;
}

void DataGrid::Refresh() { viewport()->update(); }

void DataGrid::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void DataGrid::copySelection()
{
    if (!model() || !selectionModel())
        return;
    const std::vector<RowSpan> spans = selectedRowSpans(selectionModel()->selection());
    std::int64_t rows = 0;
    for (const RowSpan& span : spans)
        rows += span.last - span.first + 1;
    if (rows == 0)
        return;
    if (rows > kMaxCopyRows) {
        emit copyTooLarge(rows);
        return;
    }
    QList<int> columns;
    for (int c = 0; c < model()->columnCount(); ++c) {
        if (!isColumnHidden(c))
            columns << c;
    }
    // As the cells show them, so what is pasted reads as what was seen.
    const auto* delegate = qobject_cast<const QStyledItemDelegate*>(itemDelegate());
    const QLocale cellLocale = locale();
    const auto text
        = [&](const QVariant& value) { return delegate ? delegate->displayText(value, cellLocale) : value.toString(); };
    QStringList header;
    for (int c : columns)
        header << text(model()->headerData(c, Qt::Horizontal));
    std::vector<QStringList> cells;
    cells.reserve(std::size_t(rows));
    for (const RowSpan& span : spans) {
        for (int r = span.first; r <= span.last; ++r) {
            QStringList line;
            for (int c : columns)
                line << text(model()->index(r, c).data());
            cells.push_back(std::move(line));
        }
    }
    QApplication::clipboard()->setText(tabSeparatedText(header, cells));
    emit copied(rows);
}

void HideFirstColumn(DataGrid& grid) { grid.Columns(record::FieldId).setVisible(false); }

} // namespace tarnwick
