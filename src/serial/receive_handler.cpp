/*
 * Moves received bytes from the serial control through the frame reader into the reading slots,
 * saving once per frame. Each receive event also adjusts the control's threshold to what the
 * reader still needs. Opening or closing the port clears both the half-read frame and the lowered
 * threshold.
 */
#include "serial/receive_handler.h"

#include <utility>

#include "serial/mscomm.h"

namespace tarnwick {

ReceiveHandler::ReceiveHandler(MSComm& comm, Readings& readings, std::function<void()> saveRecord, QObject* parent)
    : QObject(parent), comm_(comm), readings_(readings), saveRecord_(std::move(saveRecord))
{
    connect(&comm_, &MSComm::OnComm, this, &ReceiveHandler::onComm);
    connect(&comm_, &MSComm::PortOpenChanged, this, &ReceiveHandler::reset);
}

void ReceiveHandler::onComm()
{
    if (comm_.CommEvent() != comEvReceive)
        return;

    const QByteArray block = comm_.Input();
    reader_.feed(block, comm_.InputMarks());

    const std::uint64_t acceptedBefore = reader_.framesAccepted();
    const std::uint64_t rejectedBefore = reader_.rejectedStretches();
    storeFrames();

    // A frame begun after a resynchronisation would otherwise sit there until
    // a whole frame's worth of further bytes arrived, which at the end of a
    // burst never happens.
    const int needed = int(reader_.bytesNeeded());
    // Read only while not lowered, or the lowered value would be taken for the full one. With a
    // full threshold of 10 and 4 bytes needed, it drops to 4 and returns to 10 once 10 or more are
    // needed.
    if (!thresholdLowered_)
        fullThreshold_ = comm_.RThreshold();
    if (needed < fullThreshold_) {
        thresholdLowered_ = true;
        comm_.setRThreshold(needed);
    } else if (thresholdLowered_) {
        thresholdLowered_ = false;
        comm_.setRThreshold(fullThreshold_);
    }

    if (reader_.framesAccepted() != acceptedBefore || reader_.rejectedStretches() != rejectedBefore)
        emit countersChanged();
}

void ReceiveHandler::storeFrames()
{
    while (const std::optional<Frame> frame = reader_.next()) {
        // Every frame overwrites the same slots, so the save has to run before the next pass.
        for (std::size_t j = 0; j < frame->readings.size(); ++j)
            readings_[j] = std::int32_t(frame->readings[j]);
        if (saveRecord_)
            saveRecord_();
    }
}

void ReceiveHandler::finish()
{
    comm_.drainReceived();
    const int inputLen = comm_.InputLen();
    comm_.setInputLen(0); // every waiting byte at once
    const QByteArray block = comm_.Input();
    comm_.setInputLen(inputLen);
    reader_.feed(block, comm_.InputMarks());
    const std::uint64_t acceptedBefore = reader_.framesAccepted();
    const std::uint64_t rejectedBefore = reader_.rejectedStretches();
    storeFrames();
    // Runs after the whole frames are stored and before the counters are compared, so a rejection
    // it counts is signalled too.
    reader_.discardHeld();
    if (reader_.framesAccepted() != acceptedBefore || reader_.rejectedStretches() != rejectedBefore)
        emit countersChanged();
}

void ReceiveHandler::reset()
{
    reader_.clear();
    // The lowered threshold was meant for the frame just dropped.
    if (thresholdLowered_) {
        thresholdLowered_ = false;
        comm_.setRThreshold(fullThreshold_);
    }
}

} // namespace tarnwick
