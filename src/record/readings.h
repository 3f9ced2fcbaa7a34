#pragma once

#include <array>
#include <cstdint>

namespace tarnwick {

// A frame's five readings, as the instrument sends them (0 to 65535), in
// their order on the line.
using Readings = std::array<std::uint16_t, 5>;

} // namespace tarnwick
