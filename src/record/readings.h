#pragma once

#include <array>
#include <cstdint>

namespace tarnwick {

// The reading slots the row writer takes: slots 0 to 4 hold a frame's five
// readings. The other slots are never used but keep their place.
using Readings = std::array<std::int32_t, 200>;

} // namespace tarnwick
