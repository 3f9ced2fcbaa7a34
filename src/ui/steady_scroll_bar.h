#pragma once

#include <QRect>
#include <QScrollBar>

namespace tarnwick {

// A scroll bar that repaints only when what it draws moves. A view that
// follows the end of a growing table sets its range and value a few times a
// second; past a few hundred rows the handle keeps its least length at the
// bottom, and repainting the same picture at every new row cost more than
// drawing the rows' cells. Its handle, and whether it stands at either end or
// has no range at all, decide the picture; any of them changed repaints it as
// before. Styles whose scroll bars show themselves at a change (transient
// ones) are left to do so.
class SteadyScrollBar : public QScrollBar {
public:
    explicit SteadyScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool empty = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const;

    Look painted_;
    bool hasPainted_ = false;
    bool checkQueued_ = false;
};

} // namespace tarnwick
