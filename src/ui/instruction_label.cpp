/*
 * Paints the label's lines itself, left-aligned, at a spacing worked out from the box's height.
 */
#include "ui/instruction_label.h"

#include <algorithm>

#include <QFontInfo>
#include <QPainter>

namespace tarnwick {

namespace {
constexpr qreal kMargin = 2.0;
}

qreal InstructionLabel::lineAdvance() const
{
    const QFontMetricsF metrics(font());
    const qreal em = QFontInfo(font()).pixelSize();
    const qsizetype lines = std::max<qsizetype>(1, text().count(u'\n') + 1);
    const qreal fitting = (height() - 2 * kMargin) / qreal(lines);
    // With an em of 12, a font height of 18 and a box 64 high, four lines get (64 - 4) / 4 = 15
    // each; six would get 10 and are held at 12. The inner max keeps the upper bound from falling
    // below the lower one, which std::clamp requires.
    return std::clamp(fitting, em, std::max(em, metrics.height()));
}

void InstructionLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const qreal advance = lineAdvance();
    // Centre the glyphs' em box in each line's advance.
    const qreal em = QFontInfo(font()).pixelSize();
    const qreal baseline = kMargin + (advance - em) / 2 + em * 0.88;
    const QStringList lines = text().split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString shown = metrics.elidedText(lines.at(i), Qt::ElideRight, width() - 2 * kMargin);
        painter.drawText(QPointF(kMargin, baseline + qreal(i) * advance), shown);
    }
}

} // namespace tarnwick
