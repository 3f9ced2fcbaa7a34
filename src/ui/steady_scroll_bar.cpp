#include "ui/steady_scroll_bar.h"

#include <QBackingStore>
#include <QPaintEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

namespace tarnwick {

SteadyScrollBar::SteadyScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) { }

SteadyScrollBar::Look SteadyScrollBar::look() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    Look now;
    now.handle = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    now.atMinimum = value() == minimum();
    now.atMaximum = value() == maximum();
    now.empty = minimum() == maximum();
    return now;
}

void SteadyScrollBar::sliderChange(SliderChange change)
{
    // The orientation changes every rectangle, and a transient bar shows
    // itself at a change: both as the base does.
    const bool steady = change != SliderOrientationChange && hasPainted_ && isVisible()
        && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this);
    if (steady && change == SliderRangeChange) {
        // A grown range moves the handle of a view at the end only until the
        // view follows it there, in the same turn: the picture is judged
        // once the turn's changes are done. The value's change that follows
        // judges it at once, so that a moved handle paints with the rows.
        if (!checkQueued_) {
            checkQueued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    checkQueued_ = false;
                    if (look() != painted_)
                        update();
                },
                Qt::QueuedConnection);
        }
        return;
    }
    if (steady && look() == painted_)
        return;
    QScrollBar::sliderChange(change);
}

void SteadyScrollBar::paintEvent(QPaintEvent* event)
{
    // Only a paint into the window's own picture is what the operator sees:
    // a grab() or render() elsewhere leaves the shown bar as it was.
    bool shown = false;
    if (QBackingStore* store = window()->backingStore()) {
        QPainter probe(this);
        shown = probe.paintEngine() && probe.paintEngine()->paintDevice() == store->paintDevice();
    }
    QScrollBar::paintEvent(event);
    if (shown) {
        painted_ = look();
        hasPainted_ = true;
    }
}

} // namespace tarnwick
