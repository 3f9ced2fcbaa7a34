/*
 * Computes the keyboard's moves along a time axis and leaves applying them to the caller.
 * viewAfter works on the view alone, while TimeCursor::move keeps the cursor and returns the shift
 * the view needs. pointInTime makes a time into a point for findNearestRecord.
 */
#include "trend/time_cursor.h"

#include <algorithm>
#include <limits>

namespace tarnwick::trend {

AxisView viewAfter(ViewKey key, AxisView view, double wholeUpper)
{
    const double size = view.upper - view.lower;
    const double middle = (view.lower + view.upper) * 0.5;
    constexpr double kNarrowest = 4;
    switch (key) {
    case ViewKey::ZoomIn: {
        // A view from 10 to 16 becomes 11 to 15: half its size, 3, is raised to 4.
        const double half = std::max(kNarrowest, size / 2) / 2;
        return {middle - half, middle + half};
    }
    case ViewKey::ZoomOut:
        return {middle - size, middle + size};
    case ViewKey::StepBack:
        return {view.lower - size / 10, view.upper - size / 10};
    case ViewKey::StepOn:
        return {view.lower + size / 10, view.upper + size / 10};
    case ViewKey::PageBack:
        return {view.lower - size, view.upper - size};
    case ViewKey::PageOn:
        return {view.lower + size, view.upper + size};
    case ViewKey::End:
        return {wholeUpper - size, wholeUpper};
    }
    return view;
}

TimeCursor::Moved TimeCursor::move(const View& view, double columns)
{
    if (!at_ || *at_ < view.lower || *at_ > view.upper) {
        at_ = (view.lower + view.upper) / 2;
        return {*at_, 0};
    }
    // With 0 to 100 over 50 columns, 3 columns on from 98 lead to 104 and a shift of 4.
    const double column = (view.upper - view.lower) / std::max(1, view.columns);
    const double to = *at_ + columns * column;
    const double shift = to < view.lower ? to - view.lower : (to > view.upper ? to - view.upper : 0.0);
    // Stored even when past the view's end: unless the caller applies the shift, the next move
    // puts the cursor back in the middle.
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
