#pragma once

#include <array>
#include <cstdint>

namespace tarnwick {

// The reading slots the window owns: the receive handler writes slots 0 to 4
// from each accepted frame and the row writer reads them. The other slots are
// never used but keep their place.
using Readings = std::array<std::int32_t, 200>;

} // namespace tarnwick
