#include "serial/parmrk_decoder.h"

#include <cstring>

namespace tarnwick {

std::size_t ParmrkDecoder::decode(const char* data, std::size_t size, QByteArray& bytes, std::vector<bool>& marks)
{
    constexpr char ff = char(0xFF);
    std::size_t marked = 0;
    std::size_t i = 0;
    while (i < size) {
        if (state_ == State::Plain) {
            // Almost every chunk is plain data: copy the run up to the next 0xFF at once.
            const void* hit = std::memchr(data + i, 0xFF, size - i);
            const std::size_t end = hit ? std::size_t(static_cast<const char*>(hit) - data) : size;
            if (end > i) {
                bytes.append(data + i, qsizetype(end - i));
                marks.insert(marks.end(), end - i, false);
                i = end;
            }
            if (i < size) {
                state_ = State::AfterFF;
                ++i;
            }
            continue;
        }
        const char c = data[i++];
        if (state_ == State::AfterFF) {
            if (c == ff) {
                bytes.append(ff);
                marks.push_back(false);
                state_ = State::Plain;
            } else if (c == 0) {
                state_ = State::AfterFF00;
            } else {
                // The terminal never sends this with PARMRK set; if the flags were
                // changed under us, take both bytes but distrust the lone 0xFF.
                bytes.append(ff);
                marks.push_back(true);
                ++marked;
                bytes.append(c);
                marks.push_back(false);
                state_ = State::Plain;
            }
        } else { // AfterFF00
            bytes.append(c);
            marks.push_back(true);
            ++marked;
            state_ = State::Plain;
        }
    }
    return marked;
}

} // namespace tarnwick
