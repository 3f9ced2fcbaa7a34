#pragma once

#include <optional>

#include "trend/nearest_record.h"

namespace tarnwick::trend {

// The keyboard's cursor on the plots' shared time axis: what the pointer's
// hover is for the mouse, for an operator without one. It stands at a time
// (in the plots' keys) and moves by pixel columns of the view it is shown in.
class TimeCursor {
public:
    struct View {
        double lower = 0;
        double upper = 1;
        int columns = 1; // the pixel columns the view spans
    };
    // Where a move left the cursor, and how far the view has to move along
    // to keep it in sight (0 while it stays within the view).
    struct Moved {
        double at = 0;
        double viewShift = 0;
    };

    // Not placed, or out of the view (moved away from it by the view's
    // keys): placed at the view's middle, as the pointer would be put where
    // the operator looks. Else moved by columns (negative: back in time);
    // past an end of the view it takes the view along.
    Moved move(const View& view, double columns);
    void clear() { at_.reset(); }
    std::optional<double> at() const { return at_; }

private:
    std::optional<double> at_;
};

// The keys that zoom and move the plots' time axis, as the wheel and a drag
// do: halve or double the view about its middle, move it by a tenth or by
// all of it (a page), or show its last part at the end of the whole range.
enum class ViewKey {
    ZoomIn,
    ZoomOut,
    StepBack,
    StepOn,
    PageBack,
    PageOn,
    End
};

// A time axis' view, in the plots' keys.
struct AxisView {
    double lower = 0;
    double upper = 1;
};

// The view `key` makes of `view`, where the whole range ends at
// `wholeUpper`. Zooming in stops at a few seconds, the clock's resolution:
// a narrower view shows nothing more.
AxisView viewAfter(ViewKey key, AxisView view, double wholeUpper);

// The point a cursor at second `time` (WallSeconds, with its part of a
// second) stands for on the plot of `plotted`: there is no height, so the
// record nearest it is the one nearest in time, however far, a real one of
// the store found as the hover finds its record.
PlotPoint pointInTime(int plotted, double time);

} // namespace tarnwick::trend
