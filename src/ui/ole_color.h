#pragma once

#include <cstdint>

#include <QColor>

namespace tarnwick {

// The form's colours are written as &H00BBGGRR& values: blue, green, red.
constexpr QRgb fromOleColor(std::uint32_t bgr)
{
    return qRgb(int(bgr & 0xFF), int((bgr >> 8) & 0xFF), int((bgr >> 16) & 0xFF));
}

// The form's geometry is laid out in twips; 15 twips make one logical pixel,
// so the layout keeps its proportions on a high-density screen.
constexpr int twips(int value) { return (value + 7) / 15; }

} // namespace tarnwick
