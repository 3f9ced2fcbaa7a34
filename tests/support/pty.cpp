/*
 * Opens a pseudo-terminal pair for a test, sends bytes through its master side, can hang it up,
 * and builds the frames that go down it. The constructor leaves the slave raw and the master
 * non-blocking, and the write loop relies on the latter. ScopedComPort points an environment
 * variable at a device and puts the earlier state back when it goes.
 */
#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

namespace tarnwick::test {

Pty::Pty()
{
    // posix_openpt rather than openpty: <pty.h> would resolve to this folder's header.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        return;
    const char* name = nullptr;
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || (name = ::ptsname(master_)) == nullptr) {
        ::close(master_);
        master_ = -1;
        return;
    }
    slavePath_ = QString::fromLocal8Bit(name);
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        ::close(master_);
        master_ = -1;
        return;
    }
    // Without raw mode the terminal could echo input back to the master and turn a 0x0D byte into
    // 0x0A, which would spoil binary frames.
    termios raw {};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    // A full buffer now gives EAGAIN instead of stalling the thread that writes.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    closeMaster();
    if (slave_ >= 0)
        ::close(slave_);
}

bool Pty::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        // Only a full buffer or a signal leads to another try; after any other error, part of the
        // bytes may already have gone out.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p {master_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

void Pty::closeMaster()
{
    if (master_ >= 0) {
        ::close(master_);
        // The -1 keeps the destructor from closing this number again once it may belong to another
        // file.
        master_ = -1;
    }
}

bool Pty::hangUp()
{
    if (slave_ < 0 || ::ioctl(slave_, TIOCVHANGUP) != 0)
        return false;
    // Our own descriptor is dead now too; hold the terminal with a fresh one.
    ::close(slave_);
    slave_ = ::open(slavePath_.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    return slave_ >= 0;
}

ScopedComPort::ScopedComPort(int n, const QString& device) : name_("TARNWICK_COM" + QByteArray::number(n))
{
    // The value is copied before qputenv, which may invalidate the pointer; the flag tells a
    // variable set to nothing from one not set.
    if (const char* old = std::getenv(name_.constData())) {
        hadPrevious_ = true;
        previous_ = old;
    }
    qputenv(name_.constData(), device.toLocal8Bit());
}

ScopedComPort::~ScopedComPort()
{
    if (hadPrevious_)
        qputenv(name_.constData(), previous_);
    else
        qunsetenv(name_.constData());
}

QString fixedLengthLink(const QString& folder, int n, const Pty& pty)
{
    const QString link = QDir(folder).filePath(QStringLiteral("ttyCOM%1").arg(n));
    if (!QFile::link(pty.slavePath(), link))
        qFatal("cannot link %s to %s", qPrintable(link), qPrintable(pty.slavePath()));
    return link;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

QByteArray frame(quint16 r0, quint16 r1, quint16 r2, quint16 r3, quint16 r4)
{
    QByteArray f;
    f.append(char(FrameReader::kStartMarker));
    // Low byte first: a reading of 0x1234 goes out as 0x34, 0x12.
    for (quint16 r : {r0, r1, r2, r3, r4}) {
        f.append(char(r & 0xFF));
        f.append(char(r >> 8));
    }
    f.append(char(FrameReader::kEndMarker));
    return f;
}

} // namespace tarnwick::test
