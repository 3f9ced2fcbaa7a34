#include "pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tarnwick::test {

Pty::Pty()
{
    char name[256] = {};
    termios raw {};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    slavePath_ = QString::fromLocal8Bit(name);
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
        master_ = -1;
    }
}

ScopedComPort::ScopedComPort(int n, const QString& device)
    : name_("TARNWICK_COM" + QByteArray::number(n))
{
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

QByteArray frame(quint16 r0, quint16 r1, quint16 r2, quint16 r3, quint16 r4)
{
    QByteArray f;
    f.append(char(0xFE));
    for (quint16 r : {r0, r1, r2, r3, r4}) {
        f.append(char(r & 0xFF));
        f.append(char(r >> 8));
    }
    f.append(char(0xFD));
    return f;
}

} // namespace tarnwick::test
