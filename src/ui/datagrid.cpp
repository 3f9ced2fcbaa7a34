#include "ui/datagrid.h"

#include "record/record_layout.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "store/record_store.h"
#include "ui/appearance.h"
#include "ui/cell_text_cache.h"
#include "ui/grid_text.h"
#include "ui/record_table_model.h"
#include "ui/steady_scroll_bar.h"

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
        const bool failed = index.data(RecordTableModel::FailedRole).toBool();
        const QPalette::ColorGroup group = option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
        if (failed)
            painter->fillRect(option.rect, selected ? kFailRowSelected : kFailRow);
        else if (selected)
            painter->fillRect(option.rect, kRowSelected);
        const QVariant value = index.data(Qt::DisplayRole);
        if (!value.isValid())
            return;
        const QVariant alignment = index.data(Qt::TextAlignmentRole);
        const int flags = alignment.isValid() ? alignment.toInt() : int(Qt::AlignLeft | Qt::AlignVCenter);
        painter->save();
        painter->setPen(failed || selected ? kSelectedText : option.palette.color(group, QPalette::Text));
        painter->setFont(option.font);
        text_.draw(painter, option.rect, option.rect.adjusted(kCellPadding, 0, -kCellPadding, 0),
                   flags | Qt::TextSingleLine, cellText(value, option.locale));
        painter->restore();
    }

private:
    mutable CellTextCache text_;
};

} // namespace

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
    // At the end of a growing table the handle stands still while the range
    // grows at every tick: repainted only when it moves. The view's own
    // connections go with the bar it made, so they are made again here.
    setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
    QScrollBar* bar = verticalScrollBar();
    connect(bar, SIGNAL(actionTriggered(int)), this, SLOT(verticalScrollbarAction(int)), Qt::UniqueConnection);
    connect(bar, SIGNAL(valueChanged(int)), this, SLOT(verticalScrollbarValueChanged(int)), Qt::UniqueConnection);
    // Following is a matter of where the view stands: at the last row it
    // follows, scrolled away it stays; whatever changes the range (rows
    // arriving, the window resized, the first layout after start-up) keeps a
    // following view at the end.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followEnd_)
            bar->setValue(maximum);
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { followEnd_ = value == bar->maximum(); });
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
        const QModelIndex current = currentIndex();
        currentAtEnd_ = current.isValid() && current.row() == model_->rowCount() - 1;
    });
    connect(model_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int, int last) {
        if (!followEnd_)
            return;
        scrollToBottom();
        const QModelIndex current = currentIndex();
        if (currentAtEnd_ && current.isValid())
            selectionModel()->setCurrentIndex(model_->index(last, current.column()), QItemSelectionModel::NoUpdate);
    });
    // The table read anew (emptied, or another file at the store's path) is
    // watched from its newest rows, as at start-up.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        fitTimeColumn();
        followFromNow();
    });
    fitTimeColumn();
    followFromNow();
    delete old;
}

void DataGrid::fitTimeColumn()
{
    // The header's default width cuts a whole time's seconds off; measured on
    // a text of the shown form rather than on the rows, which a million rows
    // would make slow. A reset of the model sets every width back.
    if (model_->columnCount() <= record::FieldTime)
        return;
    const int text = fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00"));
    horizontalHeader()->resizeSection(record::FieldTime,
                                      std::max(horizontalHeader()->defaultSectionSize(), text + 2 * kCellPadding + 2));
}

void DataGrid::followFromNow()
{
    followEnd_ = true;
    currentAtEnd_ = false;
    scrollToBottom();
}

int DataGrid::newestRowInView() const
{
    if (!model_ || model_->rowCount() == 0)
        return -1;
    const int height = viewport()->height();
    const int top = rowAt(0);
    if (top < 0)
        return -1;
    int row = rowAt(height - 1);
    if (row < 0)
        return model_->rowCount() - 1; // the rows end above the bottom edge
    if (row > top && rowViewportPosition(row) + rowHeight(row) > height)
        --row; // cut by the bottom edge
    return row;
}

QRect DataGrid::rowRect(int row) const
{
    if (row < 0)
        return QRect();
    const QHeaderView* columns = horizontalHeader();
    const QRect rect(-columns->offset(), rowViewportPosition(row), columns->length(), rowHeight(row));
    return rect.intersected(viewport()->rect());
}

void DataGrid::focusInEvent(QFocusEvent* event)
{
    // Entered by keyboard, the grid goes on from the newest row in view: the
    // view's own choice, the table's first row, would carry the view away to
    // yesterday's rows at the first arrow key.
    if (model_ && selectionModel() && event->reason() != Qt::MouseFocusReason) {
        const QModelIndex current = currentIndex();
        const QRect shown = current.isValid() ? rowRect(current.row()) : QRect();
        const bool inView = shown.isValid() && shown.height() == rowHeight(current.row());
        const int row = inView ? -1 : newestRowInView();
        const int column = current.isValid() ? current.column() : columnAt(0);
        if (row >= 0 && column >= 0)
            selectionModel()->setCurrentIndex(model_->index(row, column), QItemSelectionModel::NoUpdate);
    }
    QTableView::focusInEvent(event);
}

void DataGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    // The outline spans the row; the view repaints only the cell.
    viewport()->update(rowRect(previous.row()));
    viewport()->update(rowRect(current.row()));
}

void DataGrid::scrollContentsBy(int dx, int dy)
{
    QTableView::scrollContentsBy(dx, dy);
    // The view moves what it has drawn; the focus frame stays at the edge.
    if (hasFocus())
        viewport()->update();
}

void DataGrid::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(viewport());
    const QRect row = currentIndex().isValid() ? rowRect(currentIndex().row()) : QRect();
    if (row.isValid()) {
        painter.setPen(kCurrentRowOuter);
        painter.drawRect(row.adjusted(0, 0, -1, -1));
        painter.setPen(kCurrentRowInner);
        painter.drawRect(row.adjusted(1, 1, -2, -2));
    }
    const QRect area = viewport()->rect();
    const int w = kFocusFrameWidth;
    painter.fillRect(QRect(area.left(), area.top(), area.width(), w), kFocusFrame);
    painter.fillRect(QRect(area.left(), area.bottom() - w + 1, area.width(), w), kFocusFrame);
    painter.fillRect(QRect(area.left(), area.top(), w, area.height()), kFocusFrame);
    painter.fillRect(QRect(area.right() - w + 1, area.top(), w, area.height()), kFocusFrame);
}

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
    // As the cells show them, so what is pasted reads as what was seen: in
    // the locale the view gives its cells, which leaves out the thousands
    // separator its own locale() would put in.
    QStyleOptionViewItem cell;
    initViewItemOption(&cell);
    const QLocale locale = cell.locale;
    const auto text = [&locale](const QVariant& value) { return cellText(value, locale); };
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

void HideFirstColumn(DataGrid& grid)
{
    if (!grid.model() || grid.model()->columnCount() <= record::FieldId)
        throw GridError(QStringLiteral("The grid has no column %1").arg(record::FieldId));
    grid.setColumnHidden(record::FieldId, true);
}

} // namespace tarnwick
