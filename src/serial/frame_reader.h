#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QByteArray>

namespace tarnwick {

// One record as the instrument sends it: the start marker 0xFE, five readings
// of two bytes each (low byte first), the end marker 0xFD; no checksum.
struct Frame {
    std::array<std::uint16_t, 5> readings {};
};

// Cuts the received byte stream into frames.
//
// A frame is taken only when it is intact: 0xFE, ten bytes, 0xFD, and no byte
// that the line reported as damaged. Anything else costs only the bytes it
// spans: they are dropped up to the next possible start marker and the search
// goes on from there, so a stray byte ahead of a burst loses none of the
// frames behind it.
class FrameReader {
public:
    static constexpr std::uint8_t kStartMarker = 0xFE;
    static constexpr std::uint8_t kEndMarker = 0xFD;
    // A reading's bytes on the line, low byte first.
    static constexpr std::size_t kReadingSize = sizeof(decltype(Frame::readings)::value_type);
    static constexpr std::size_t kFrameSize
        = sizeof kStartMarker + std::tuple_size_v<decltype(Frame::readings)> * kReadingSize + sizeof kEndMarker;

    // `marks`, when not empty, holds one entry per byte: true for a byte that
    // arrived with a parity or framing error.
    void feed(const char* data, std::size_t size, const std::vector<bool>& marks = {});
    void feed(const QByteArray& bytes, const std::vector<bool>& marks = {})
    {
        feed(bytes.constData(), std::size_t(bytes.size()), marks);
    }

    // The next intact frame in what was fed, if one is complete.
    std::optional<Frame> next();

    // How many more bytes could complete a frame: kFrameSize when nothing is
    // held, fewer while the start of a frame is held, 0 when next() has a
    // complete candidate to look at.
    std::size_t bytesNeeded() const;

    // Bytes held (the start of a frame, or not yet looked at).
    std::size_t held() const { return bytes_.size() - head_; }

    // Forgets held bytes, e.g. when the port is closed under a half frame.
    void clear();
    // Drops held bytes as a disturbance: the end of a stream that stopped
    // inside a frame.
    void discardHeld();

    std::uint64_t framesAccepted() const { return accepted_; }
    // Unbroken runs of dropped bytes; one per disturbance of the stream.
    std::uint64_t rejectedStretches() const { return rejected_; }
    std::uint64_t droppedBytes() const { return dropped_; }

private:
    bool isStart(std::size_t i) const { return bytes_[i] == kStartMarker && !marks_[i]; }
    void drop(std::size_t count);
    void compact();

    std::vector<std::uint8_t> bytes_;
    std::vector<bool> marks_;
    std::size_t head_ = 0;
    bool dropping_ = false; // inside a rejected stretch
    std::uint64_t accepted_ = 0;
    std::uint64_t rejected_ = 0;
    std::uint64_t dropped_ = 0;
};

} // namespace tarnwick
