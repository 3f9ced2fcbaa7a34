#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QObject>

#include "serial/frame_reader.h"

namespace tarnwick {

class SerialLine;

// Cuts what the serial line receives into frames, as it arrives: the frames
// a read completes are emitted together as soon as it is in, so none waits
// for the next burst, and whoever takes them can take them in one step. A
// byte the line marked as spoilt spoils the frame it falls in.
class FrameReceiver : public QObject {
    Q_OBJECT
public:
    explicit FrameReceiver(SerialLine& line, QObject* parent = nullptr);

    // Before the line closes for good: every byte it holds is cut into
    // frames and emitted; a frame left unfinished counts as discarded.
    void finish();

    // Drops a frame held half received. Done by itself whenever the line is
    // opened or closed (a half frame from before is no use after).
    void reset();

    std::uint64_t framesAccepted() const { return reader_.framesAccepted(); }
    // Disturbed stretches of the stream, each costing the frames it touched.
    std::uint64_t framesRejected() const { return reader_.rejectedStretches(); }
    std::uint64_t bytesDropped() const { return reader_.droppedBytes(); }

signals:
    // The frames one read completed, in their order; never empty.
    void framesReceived(const std::vector<tarnwick::Frame>& frames);
    // After received bytes changed framesAccepted, framesRejected or bytesDropped.
    void countersChanged();

private:
    void take(const QByteArray& bytes, const std::vector<bool>& marks);
    void emitFrames();

    SerialLine& line_;
    FrameReader reader_;
    std::vector<Frame> frames_; // kept, so that a read costs no allocation
};

} // namespace tarnwick
