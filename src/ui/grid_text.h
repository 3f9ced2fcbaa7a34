#pragma once

#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

class QItemSelection;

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

} // namespace tarnwick
