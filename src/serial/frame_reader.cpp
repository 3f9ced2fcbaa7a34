/*
 * Finds frames in a byte stream that arrives in pieces of any size. feed appends bytes with their
 * damage flags, and next, called until it returns nothing, takes frames from head_ onwards. bytes_
 * and marks_ stay equally long, so one index serves both; consumed bytes remain in front of head_
 * until a later feed compacts them.
 */
#include "serial/frame_reader.h"

#include <algorithm>

namespace tarnwick {

void FrameReader::feed(const char* data, std::size_t size, const std::vector<bool>& marks)
{
    compact();
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + size);
    if (marks.size() == size)
        marks_.insert(marks_.end(), marks.begin(), marks.end());
    else
        marks_.insert(marks_.end(), size, false);
}

std::optional<Frame> FrameReader::next()
{
    while (head_ < bytes_.size()) {
        if (!isStart(head_)) {
            // Skip to the next byte that could begin a frame.
            std::size_t i = head_ + 1;
            while (i < bytes_.size() && !isStart(i))
                ++i;
            drop(i - head_);
            continue;
        }
        const std::size_t available = std::min(held(), kFrameSize);
        const auto firstMark = marks_.begin() + std::ptrdiff_t(head_);
        // A damaged byte anywhere in the frame spoils it; no need to wait for the rest.
        if (std::find(firstMark + 1, firstMark + std::ptrdiff_t(available), true)
            != firstMark + std::ptrdiff_t(available)) {
            // Only the start marker goes, since a 0xFE among the bytes after it may begin a good
            // frame.
            drop(1);
            continue;
        }
        // head_ stays on the start marker, so the next feed continues this frame.
        if (available < kFrameSize)
            return std::nullopt;
        if (bytes_[head_ + kFrameSize - 1] != kEndMarker) {
            // Misaligned or damaged: the true start may be inside these bytes.
            drop(1);
            continue;
        }
        Frame frame;
        for (std::size_t j = 0; j < frame.readings.size(); ++j) {
            // Reading 2 lies at offsets 5 and 6 from head_: one marker byte, then two bytes for
            // each earlier reading.
            const std::size_t i = head_ + sizeof kStartMarker + kReadingSize * j;
            frame.readings[j] = std::uint16_t(bytes_[i] | (bytes_[i + 1] << 8));
        }
        head_ += kFrameSize;
        dropping_ = false;
        ++accepted_;
        return frame;
    }
    return std::nullopt;
}

std::size_t FrameReader::bytesNeeded() const
{
    const std::size_t n = held();
    return n >= kFrameSize ? 0 : kFrameSize - n;
}

void FrameReader::clear()
{
    dropped_ += held();
    bytes_.clear();
    marks_.clear();
    head_ = 0;
    dropping_ = false;
}

void FrameReader::discardHeld()
{
    // Dropping first lets the bytes count as a rejected stretch; clear then finds nothing held and
    // cannot count them twice.
    if (held() > 0)
        drop(held());
    clear();
}

void FrameReader::drop(std::size_t count)
{
    // Consecutive drops count as one stretch until a frame is accepted or clear runs.
    if (!dropping_) {
        dropping_ = true;
        ++rejected_;
    }
    dropped_ += count;
    head_ += count;
}

void FrameReader::compact()
{
    if (head_ == bytes_.size()) {
        bytes_.clear();
        marks_.clear();
        head_ = 0;
    } else if (head_ >= 4096) {
        // Waiting for 4096 consumed bytes spares small feeds from moving the tail each time.
        bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(head_));
        marks_.erase(marks_.begin(), marks_.begin() + std::ptrdiff_t(head_));
        head_ = 0;
    }
}

} // namespace tarnwick
