/*
 * Keeps the whole text and shortens it afresh at each paint and each call of text(), so a resize
 * needs no handling here and the size hints depend on the font alone.
 */
#include "ui/elided_label.h"

#include <algorithm>

#include <QEvent>
#include <QPainter>

namespace tarnwick {

namespace {
constexpr int kMargin = 2;
}

// Ignored makes layouts disregard the hinted width, so the label takes whatever space it is given.
ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed); }

void ElidedLabel::setFullText(const QString& text)
{
    if (text == full_)
        return;
    full_ = text;
    update();
}

QRect ElidedLabel::textRect() const { return contentsRect().adjusted(kMargin, 0, -kMargin, 0); }

QString ElidedLabel::text() const
{
    // A label narrower than its two margins would give a negative width, hence the floor at 0.
    return fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, textRect().width()));
}

QSize ElidedLabel::sizeHint() const { return QSize(200, fontMetrics().height() + 2 * kMargin); }

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, fontMetrics().height() + 2 * kMargin); }

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void ElidedLabel::changeEvent(QEvent* event)
{
    // A style sheet that makes the text bold changes its height.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

} // namespace tarnwick
