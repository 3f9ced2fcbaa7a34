#pragma once

#include <cstdint>
#include <functional>

#include <QObject>

#include "serial/frame_reader.h"
#include "record/readings.h"

namespace tarnwick {

class MSComm;

// The handler of the serial control's OnComm event: takes the waiting bytes,
// cuts them into frames, writes each frame's five readings to Readings slots
// 0 to 4 and has the row writer append one row per frame.
class ReceiveHandler : public QObject {
    Q_OBJECT
public:
    // `saveRecord` is called once per accepted frame, after the slots are written.
    ReceiveHandler(MSComm& comm, Readings& readings, std::function<void()> saveRecord, QObject* parent = nullptr);

    // Handles one OnComm event; connected by the constructor.
    void onComm();

    // Before the port closes for good: every byte the port holds is cut into
    // frames and stored; a frame left unfinished counts as discarded.
    void finish();

    // Drops a frame held half received. Called by itself whenever the port is
    // opened or closed (a half frame from before is no use after).
    void reset();

    std::uint64_t framesAccepted() const { return reader_.framesAccepted(); }
    // Disturbed stretches of the stream, each costing the frames it touched.
    std::uint64_t framesRejected() const { return reader_.rejectedStretches(); }
    std::uint64_t bytesDropped() const { return reader_.droppedBytes(); }

signals:
    // After a received block changed framesAccepted or framesRejected.
    void countersChanged();

private:
    void storeFrames();

    MSComm& comm_;
    Readings& readings_;
    std::function<void()> saveRecord_;
    FrameReader reader_;
    int fullThreshold_ = int(FrameReader::kFrameSize);
    bool thresholdLowered_ = false;
};

} // namespace tarnwick
