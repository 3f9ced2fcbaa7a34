#pragma once

// The framing rule written out plainly over a whole stream at once, as the
// yardstick for the frame reader, which sees the stream in pieces: reading
// from the first byte, twelve bytes that begin with an undamaged 0xFE, end
// with 0xFD and hold no damaged byte are one frame and are taken whole; any
// other byte is dropped on its own. At the end of the stream, a 0xFE whose
// bytes up to the end are all undamaged is held back as the start of a frame.
// Only the markers and the frame's size are the reader's own.
//
// The fuzz target uses it too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "serial/frame_reader.h"

namespace tarnwick::test {

struct RuleFrame {
    std::size_t offset = 0; // of its 0xFE in the stream
    std::array<std::uint16_t, 5> readings {};
};

struct RuleOutcome {
    std::vector<RuleFrame> frames;
    std::size_t held = 0; // bytes kept at the end as the start of a frame
    std::size_t dropped = 0; // bytes dropped
    std::size_t stretches = 0; // unbroken runs of dropped bytes, held bytes not ending one
};

// `damaged`, when not empty, has one entry per byte.
inline RuleOutcome applyFrameRule(const std::uint8_t* bytes, std::size_t size, const std::vector<bool>& damaged = {})
{
    constexpr std::size_t kSize = FrameReader::kFrameSize;
    auto bad = [&](std::size_t i) { return !damaged.empty() && damaged[i]; };
    RuleOutcome out;
    bool inStretch = false;
    std::size_t p = 0;
    while (p < size) {
        if (bytes[p] == FrameReader::kStartMarker && !bad(p)) {
            const std::size_t end = p + kSize <= size ? p + kSize : size;
            bool whole = true;
            for (std::size_t i = p + 1; i < end; ++i)
                whole = whole && !bad(i);
            if (whole && end - p < kSize) {
                out.held = size - p;
                break;
            }
            if (whole && bytes[p + kSize - 1] == FrameReader::kEndMarker) {
                RuleFrame f;
                f.offset = p;
                for (std::size_t j = 0; j < 5; ++j)
                    f.readings[j] = std::uint16_t(bytes[p + 1 + 2 * j] + 256 * bytes[p + 2 + 2 * j]);
                out.frames.push_back(f);
                p += kSize;
                inStretch = false;
                continue;
            }
        }
        if (!inStretch)
            ++out.stretches;
        inStretch = true;
        ++out.dropped;
        ++p;
    }
    return out;
}

} // namespace tarnwick::test
