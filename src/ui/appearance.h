#pragma once

// The main window's colours and the fixed sizes of its controls, kept in one
// place so that a colour is changed once and its contrast with the colours
// around it is weighed where they all stand.

#include <QColor>
#include <QSize>

namespace tarnwick {

// The window's client area at its default size, in logical pixels.
inline constexpr QSize kClientSize(739, 496);
inline constexpr QSize kPortCaptionSize(105, 25);
inline constexpr QSize kPortListSize(97, 20);
inline constexpr QSize kButtonSize(121, 33);
inline constexpr QSize kTrendButtonSize(79, 33);
// The gap beside the export button that holds the trend button.
inline constexpr int kTrendSlotWidth = 87;
inline constexpr QSize kInstructionsSize(393, 89);

inline constexpr QColor kWindowColor(128, 128, 255);
inline constexpr QColor kPortListColor(255, 255, 128);
inline constexpr QColor kButtonColor(255, 224, 192);
inline constexpr QColor kButtonBorder(0x80, 0x80, 0x80);
inline constexpr QColor kButtonPressed(0xA0, 0xB8, 0xD8);
inline constexpr QColor kInstructionsColor(192, 192, 255);
inline constexpr QColor kGridColor(128, 255, 128);

// Where the keyboard is: a frame of this blue round the control with the
// focus, inside the grid's edge while the grid has it, dark on the grid's
// light green (about 7.6 to 1); the style's own focus mark is hidden by the
// controls' colours. In the grid the current row is outlined in black and
// white as well, which shows on every colour a row can have.
inline constexpr QColor kFocusFrame(0x00, 0x30, 0xC0);
inline constexpr int kFocusFrameWidth = 2;
inline constexpr QColor kCurrentRowOuter(0x00, 0x00, 0x00);
inline constexpr QColor kCurrentRowInner(0xFF, 0xFF, 0xFF);

// A FAIL row is filled in red across the grid, so that it is seen from across
// the bench on the grid's light green; selected, in a darker red, so that it
// still reads as FAIL within the selection's blue (3.3 to 1 between them) and
// as selected against the plain red (2.8 to 1). The selection's blue is the
// program's own, not the style's, whose lighter blue left white text at 3.7
// to 1. White text reads on all three (about 5.6, 16 and 4.8 to 1).
inline constexpr QColor kFailRow(0xC6, 0x28, 0x28);
inline constexpr QColor kFailRowSelected(0x50, 0x00, 0x00);
inline constexpr QColor kRowSelected(0x26, 0x76, 0xBA);
inline constexpr QColor kSelectedText(0xFF, 0xFF, 0xFF);
// Room each side of a grid cell's text.
inline constexpr int kCellPadding = 3;

// A notice that stops work, on the status line: dark red on the status bar's
// light grey, as the store's faults always were.
inline constexpr QColor kAlarm(0xB0, 0x00, 0x00);

} // namespace tarnwick
