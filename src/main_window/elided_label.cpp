/*
 * Keeps the whole text in full_ and hands QLabel only the cut that fits, worked out again when the
 * text changes or the label is resized.
 */
#include "elided_label.h"

#include <QResizeEvent>

namespace tarnwick {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    // Ignored makes the layout disregard the text's width, so a long text cannot push the window
    // wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

void ElidedLabel::setFullText(const QString& text)
{
    if (text == full_)
        return;
    full_ = text;
    elide();
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    const int width = contentsRect().width() - 2 * margin() - 2 * indent();
    const QString shown = width > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, width) : full_;
    if (shown != text())
        setText(shown);
}

} // namespace tarnwick
