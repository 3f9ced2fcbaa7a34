#pragma once

#include <cstdint>
#include <vector>

#include <QLocale>
#include <QString>
#include <QStringList>

class QItemSelection;
class QVariant;

namespace tarnwick {

// Rows first to last, both included.
struct RowSpan {
    int first = 0;
    int last = -1;
};

// The rows a selection touches, as sorted spans that neither overlap nor
// touch: a selection of a million rows is one span, not a million indexes.
std::vector<RowSpan> selectedRowSpans(const QItemSelection& selection);

// Tab-separated lines, the header first, as spreadsheets take them from the
// clipboard. A cell holding a tab, a line break or a quote is quoted, its
// quotes doubled, so it stays one cell.
QString tabSeparatedText(const QStringList& header, const std::vector<QStringList>& rows);

// The locale an item view gives its cells (QAbstractItemView's
// initViewItemOption): the view's own without the thousands separator, so a
// reading of 3584 shows as 3584, not 3,584.
QLocale cellLocale(QLocale viewLocale);

// `value` as a grid's cell shows it in `cellLocale`: the grid's cells, what
// it copies and the trend window's record line all take their text from
// here, so they read alike.
QString cellText(const QVariant& value, const QLocale& cellLocale);

} // namespace tarnwick
