#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QByteArray>

namespace tarnwick {

// Undoes the marking a terminal applies to received bytes when asked to report
// line errors in band (termios PARMRK without ISTRIP):
//   FF FF    -> one data byte 0xFF
//   FF 00 X  -> data byte X, received with a parity or framing error
//   FF 00 00 -> a break, delivered as a bad 0 byte
// The stream arrives in arbitrary chunks, so a sequence cut at a chunk's end is
// held until the rest arrives.
class ParmrkDecoder {
public:
    // Appends the decoded bytes to `bytes` and one entry per byte to `marks`
    // (true: the byte arrived with a line error). Returns how many of the
    // appended bytes are marked.
    std::size_t decode(const char* data, std::size_t size, QByteArray& bytes, std::vector<bool>& marks);
    std::size_t decode(const QByteArray& chunk, QByteArray& bytes, std::vector<bool>& marks)
    {
        return decode(chunk.constData(), std::size_t(chunk.size()), bytes, marks);
    }

    // True while the tail of a marking sequence is still awaited.
    bool pending() const { return state_ != State::Plain; }
    // Forgets a sequence cut short, e.g. after the received bytes are discarded.
    void reset() { state_ = State::Plain; }

private:
    enum class State {
        Plain,
        AfterFF,
        AfterFF00
    };
    State state_ = State::Plain;
};

} // namespace tarnwick
