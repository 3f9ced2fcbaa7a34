/*
 * Passes bytes from the serial line through the frame reader and emits the completed frames as one
 * batch. Each read runs take, then emitFrames, which compares the reader's counters before and
 * after to decide whether to report a change.
 */
#include "serial/frame_receiver.h"

#include "serial/serial_line.h"

namespace tarnwick {

FrameReceiver::FrameReceiver(SerialLine& line, QObject* parent) : QObject(parent), line_(line)
{
    connect(&line_, &SerialLine::received, this, &FrameReceiver::take);
    connect(&line_, &SerialLine::openChanged, this, &FrameReceiver::reset);
}

void FrameReceiver::take(const QByteArray& bytes, const std::vector<bool>& marks)
{
    reader_.feed(bytes, marks);
    emitFrames();
}

void FrameReceiver::emitFrames()
{
    const std::uint64_t acceptedBefore = reader_.framesAccepted();
    const std::uint64_t droppedBefore = reader_.droppedBytes();
    frames_.clear();
    while (const std::optional<Frame> frame = reader_.next())
        frames_.push_back(*frame);
    if (!frames_.empty())
        emit framesReceived(frames_);
    // A stretch of noise that grows counts no new stretch, but more bytes.
    if (reader_.framesAccepted() != acceptedBefore || reader_.droppedBytes() != droppedBefore)
        emit countersChanged();
}

void FrameReceiver::finish()
{
    // Draining comes before discardHeld, so that late bytes can still complete a held frame.
    line_.drainReceived(); // through take, like any bytes
    const std::uint64_t droppedBefore = reader_.droppedBytes();
    reader_.discardHeld();
    if (reader_.droppedBytes() != droppedBefore)
        emit countersChanged();
}

// The held bytes are added to bytesDropped, but no rejected stretch is counted.
void FrameReceiver::reset() { reader_.clear(); }

} // namespace tarnwick
