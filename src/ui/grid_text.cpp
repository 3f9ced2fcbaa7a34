/*
 * Turns a grid's selection into row spans, and cell values into text for display and for the
 * clipboard. The selection's ranges come out sorted and merged; cells that are already text are
 * joined into tab-separated lines, quoted where needed. A value's text depends on the locale
 * passed with it, which cellLocale prepares from the view's.
 */
#include "ui/grid_text.h"

#include <algorithm>

#include <QItemSelection>
#include <QStyledItemDelegate>
#include <QVariant>

namespace tarnwick {

std::vector<RowSpan> selectedRowSpans(const QItemSelection& selection)
{
    std::vector<RowSpan> spans;
    spans.reserve(std::size_t(selection.size()));
    for (const QItemSelectionRange& range : selection) {
        if (range.isValid())
            spans.push_back({range.top(), range.bottom()});
    }
    // Once sorted by first row, a span can only join the last merged one, so one pass is enough:
    // 5-7, 0-2 and 3-4 end as 0-7.
    std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.first < b.first; });
    std::vector<RowSpan> merged;
    for (const RowSpan& span : spans) {
        // The + 1 joins neighbours; the max keeps 0-9 whole when 2-4 follows it.
        if (!merged.empty() && span.first <= merged.back().last + 1)
            merged.back().last = std::max(merged.back().last, span.last);
        else
            merged.push_back(span);
    }
    return merged;
}

namespace {

void appendCell(QString& out, const QString& cell)
{
    const bool quote = cell.contains(u'\t') || cell.contains(u'\n') || cell.contains(u'\r') || cell.contains(u'"');
    if (!quote) {
        out += cell;
        return;
    }
    out += u'"';
    for (QChar c : cell) {
        if (c == u'"')
            out += u'"';
        out += c;
    }
    out += u'"';
}

void appendLine(QString& out, const QStringList& cells)
{
    for (qsizetype i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += u'\t';
        appendCell(out, cells.at(i));
    }
    out += u'\n';
}

} // namespace

QString tabSeparatedText(const QStringList& header, const std::vector<QStringList>& rows)
{
    QString out;
    appendLine(out, header);
    for (const QStringList& row : rows)
        appendLine(out, row);
    return out;
}

QLocale cellLocale(QLocale viewLocale)
{
    viewLocale.setNumberOptions(QLocale::OmitGroupSeparator);
    return viewLocale;
}

QString cellText(const QVariant& value, const QLocale& cellLocale)
{
    // The styled delegate's text for each type: the grid's own delegate
    // paints it and overrides only how, not what.
    static const QStyledItemDelegate delegate;
    return delegate.displayText(value, cellLocale);
}

} // namespace tarnwick
