#pragma once

#include <initializer_list>

#include <QByteArray>
#include <QString>

#include "serial/frame_reader.h"

namespace tarnwick::test {

// A pseudo-terminal pair: the program opens the slave path as its serial
// device; the test plays the instrument on the master side.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool isValid() const { return master_ >= 0; }
    const QString& slavePath() const { return slavePath_; }
    int masterFd() const { return master_; }
    // The test's own hold on the slave side; termios read here are the port's.
    int slaveFd() const { return slave_; }

    // Writes every byte, waiting while the terminal's buffer is full.
    bool write(const QByteArray& bytes);
    // Closes the master side: the slave then reports a hang-up.
    void closeMaster();
    // Hangs the terminal up for everyone who has it open, the way a USB
    // adapter's driver does when it is pulled out. The device itself stays, so
    // it can be opened again. Needs CAP_SYS_ADMIN; false when refused.
    bool hangUp();

private:
    int master_ = -1;
    int slave_ = -1; // held open so the terminal survives while the program is closed
    QString slavePath_;
};

// Points TARNWICK_COM<n> at a device for the life of the object.
class ScopedComPort {
public:
    ScopedComPort(int n, const QString& device);
    ~ScopedComPort();

private:
    QByteArray name_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

// A link to the terminal, named the same in every run: "/dev/pts/9" and
// "/dev/pts/10" differ in length, and so would every line that shows the
// device. Made in folder as "ttyCOM<n>"; its path, for TARNWICK_COM<n>.
QString fixedLengthLink(const QString& folder, int n, const Pty& pty);

// Bytes written as numbers, for streams that are easier to read that way.
QByteArray bytes(std::initializer_list<int> values);

// One frame as the instrument sends it.
QByteArray frame(quint16 r0, quint16 r1, quint16 r2, quint16 r3, quint16 r4);

// The line's own pace: 19200 baud, 11 bits a byte (start, 8 data, parity,
// stop), 12 bytes a frame; about 145 frames a second.
inline constexpr double kLineFramesPerSecond = 19200.0 / 11.0 / double(FrameReader::kFrameSize);

} // namespace tarnwick::test
