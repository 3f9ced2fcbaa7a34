#include "trend/time_cursor.h"

#include <algorithm>
#include <limits>

namespace tarnwick::trend {

TimeCursor::Moved TimeCursor::move(const View& view, double columns)
{
    if (!at_ || *at_ < view.lower || *at_ > view.upper) {
        at_ = (view.lower + view.upper) / 2;
        return {*at_, 0};
    }
    const double column = (view.upper - view.lower) / std::max(1, view.columns);
    const double to = *at_ + columns * column;
    const double shift = to < view.lower ? to - view.lower : (to > view.upper ? to - view.upper : 0.0);
    at_ = to;
    return {to, shift};
}

PlotPoint pointInTime(int plotted, double time)
{
    PlotPoint p;
    p.plotted = plotted;
    p.time = time;
    // Distances are then seconds apart, whatever the value.
    p.value = 0;
    p.pixelsPerSecond = 1;
    p.pixelsPerValue = 0;
    p.reach = std::numeric_limits<double>::infinity();
    return p;
}

} // namespace tarnwick::trend
