#pragma once

#include <cstdint>
#include <memory>

#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include "pty.h"
#include "sequence_frames.h"
#include "station/station.h"
#include "store/record_store.h"

namespace tarnwick::test {

// A station started as the window starts it, on a pseudo-terminal as Com 1,
// with its store in a temporary directory.
struct RunningStation {
    QTemporaryDir tmp;
    QString dir = tmp.path();
    Pty instrument;
    ScopedComPort com1 {1, instrument.slavePath()};
    // The instrument at the line's rate; it sends once started.
    FrameFeeder feeder {instrument, kLineFramesPerSecond};
    std::unique_ptr<Station> station;

    void start()
    {
        station = std::make_unique<Station>(dir);
        station->openStore();
        station->openPortAtStart(0);
    }
    QString store() const { return storePath(dir); }
    // Starts the feeder; true once rows of its frames are stored.
    bool feedUntilStored(std::int64_t rows)
    {
        feeder.start();
        return QTest::qWaitFor([&] { return rowsIn(store()) >= rows; }, 30000);
    }
};

} // namespace tarnwick::test
