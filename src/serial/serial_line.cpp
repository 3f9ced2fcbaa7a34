#include "serial/serial_line.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

// Why bytes and notices go through one queue (deliver): a slot may run the
// event loop, and Qt then reads on and may report a loss or reopen the port
// meanwhile. Emitting from there would call the slot again inside itself;
// instead whatever happened waits in pending_ and notices_, and the
// delivery further up the stack emits it, bytes before the loss that
// followed them, the loss before the reopening.

namespace tarnwick {

namespace {

constexpr int kReopenIntervalMs = 1000;
// A terminal passes received bytes on in steps: a pause this long tells a
// quiet line from one between two steps. The whole drain is bounded, so a
// line that never stops cannot hold the program's exit.
constexpr int kDrainSettleMs = 20;
constexpr int kDrainLimitMs = 1000;
// How long the hang-up watch rests after a look that found bytes, not a
// hang-up: how late at most an unplugged adapter is noticed while bytes flow.
constexpr int kHangupRestMs = 100;

// Qt reports a missing device plainly but folds "no right to open it" and
// "someone else has it" into one error; ask the system which it is.
OpenFailure classify(QSerialPort::SerialPortError error, const QString& path)
{
    if (error == QSerialPort::DeviceNotFoundError)
        return OpenFailure::NoDevice;
    if (error != QSerialPort::PermissionError)
        return OpenFailure::Other;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // Opened here: what refused Qt was the lock file of another program using it.
        ::close(fd);
        return OpenFailure::Busy;
    }
    switch (errno) {
    case EACCES:
    case EPERM:
        return OpenFailure::PermissionDenied;
    case EBUSY:
        return OpenFailure::Busy;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return OpenFailure::NoDevice;
    default:
        return OpenFailure::Other;
    }
}

} // namespace

SerialLine::SerialLine(QObject* parent) : QObject(parent), port_(new QSerialPort(this)), reopenTimer_(new QTimer(this))
{
    connect(port_, &QSerialPort::readyRead, this, &SerialLine::deliver);
    connect(port_, &QSerialPort::errorOccurred, this, &SerialLine::handlePortError);
    reopenTimer_->setInterval(kReopenIntervalMs);
    connect(reopenTimer_, &QTimer::timeout, this, &SerialLine::tryReopen);
    hangupRest_ = new QTimer(this);
    hangupRest_->setSingleShot(true);
    hangupRest_->setInterval(kHangupRestMs);
    connect(hangupRest_, &QTimer::timeout, this, [this] {
        if (hangupWatch_)
            hangupWatch_->setEnabled(true);
    });
}

SerialLine::~SerialLine() { closeDevice(); }

bool SerialLine::isOpen() const { return port_->isOpen(); }

bool SerialLine::open(const QString& device)
{
    if (isOpen())
        close();
    stopReopening();
    dropPending();
    device_ = device;
    if (!openDevice())
        return false;
    emit openChanged(true);
    return true;
}

void SerialLine::close()
{
    stopReopening();
    dropPending();
    if (!isOpen())
        return;
    closeDevice();
    emit openChanged(false);
}

void SerialLine::setDevice(const QString& device) { device_ = device; }

bool SerialLine::setSettings(const LineSettings& settings)
{
    const LineSettings previous = settings_;
    settings_ = settings;
    if (!isOpen())
        return true; // QSerialPort applies them on open
    if (applySettings() && enableLineErrorMarking())
        return true;
    errorString_ = QStringLiteral("%1: %2").arg(device_, port_->errorString());
    settings_ = previous;
    applySettings();
    enableLineErrorMarking();
    return false;
}

void SerialLine::discardReceived()
{
    if (isOpen())
        port_->clear(QSerialPort::Input); // Qt's buffer and the kernel's (tcflush)
    dropPending();
}

void SerialLine::pull()
{
    if (!port_->isOpen() || port_->bytesAvailable() == 0)
        return;
    const QByteArray chunk = port_->readAll();
    append(chunk.constData(), std::size_t(chunk.size()));
}

void SerialLine::append(const char* data, std::size_t size)
{
    const qsizetype before = pending_.size();
    lineErrors_ += decoder_.decode(data, size, pending_, pendingMarks_);
    bytesReceived_ += std::uint64_t(pending_.size() - before);
}

void SerialLine::deliver()
{
    if (delivering_)
        return; // the delivery further up the stack emits what came in
    delivering_ = true;
    auto done = qScopeGuard([this] { delivering_ = false; });
    for (;;) {
        // Qt holds back readyRead while a slot of it runs the event loop; collect what it read.
        pull();
        if (!pending_.isEmpty()) {
            QByteArray bytes;
            std::vector<bool> marks;
            bytes.swap(pending_);
            marks.swap(pendingMarks_);
            emit received(bytes, marks);
            continue;
        }
        if (notices_.empty())
            break;
        const Notice notice = notices_.front();
        notices_.pop_front();
        if (notice == Notice::Lost) {
            emit lost();
            emit openChanged(false);
        } else {
            emit openChanged(true);
        }
    }
}

void SerialLine::handlePortError(QSerialPort::SerialPortError error)
{
    // Qt reports a vanished device from deep inside its read path; close it
    // from the event loop instead.
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
        queueLoss();
}

void SerialLine::queueLoss()
{
    if (!isOpen() || lossQueuedFor_ == openings_)
        return;
    lossQueuedFor_ = openings_;
    const std::uint64_t opening = openings_;
    QMetaObject::invokeMethod(
        this,
        [this, opening] {
            // The line may have been closed and opened anew meanwhile.
            if (opening == openings_)
                lose();
        },
        Qt::QueuedConnection);
}

void SerialLine::checkHangup()
{
    // A hung-up terminal (adapter unplugged) reads as end of file. Depending on
    // its version Qt reports that as a read error or ignores it while the
    // descriptor stays readable, which would spin for ever; look for the hang-up
    // ourselves.
    pollfd p {hangupFd_, POLLIN, 0};
    hangupWatch_->setEnabled(false);
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        queueLoss();
    else
        hangupRest_->start();
}

void SerialLine::readAllFrom(int fd)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            append(chunk, std::size_t(n));
        else if (!(n < 0 && errno == EINTR))
            break;
    }
}

void SerialLine::drainReceived()
{
    if (!isOpen())
        return;
    pull();
    const int fd = port_->handle();
    QElapsedTimer spent;
    spent.start();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            append(chunk, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN || spent.elapsed() >= kDrainLimitMs)
            break;
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, kDrainSettleMs) <= 0 || !(p.revents & POLLIN))
            break;
    }
    deliver();
}

void SerialLine::lose()
{
    if (!isOpen())
        return;
    // Keep what arrived before the loss: Qt's buffer first, then the kernel's.
    pull();
    readAllFrom(port_->handle());
    decoder_.reset();

    closeDevice();
    reopening_ = true;
    reopenTimer_->start();
    notices_.push_back(Notice::Lost);
    deliver();
}

void SerialLine::awaitDevice()
{
    if (isOpen() || reopening_)
        return;
    awaiting_ = true;
    reopenTimer_->start();
}

void SerialLine::tryReopen()
{
    if (isOpen()) {
        stopReopening();
        return;
    }
    const OpenFailure before = openFailure_;
    if (!openDevice()) {
        if (openFailure_ != before)
            emit openFailureChanged();
        return;
    }
    stopReopening();
    notices_.push_back(Notice::Reopened);
    deliver();
}

void SerialLine::stopReopening()
{
    reopening_ = false;
    awaiting_ = false;
    reopenTimer_->stop();
}

bool SerialLine::openDevice()
{
    // Qt's lock file is named after the path it opens; the kernel's name is
    // the one other serial programs lock too.
    const QString canonical = QFileInfo(device_).canonicalFilePath();
    const QString target = canonical.isEmpty() ? device_ : canonical;
    port_->setPortName(target);
    applySettings(); // stored while closed, applied by open
    if (!port_->open(QIODevice::ReadOnly)) {
        openFailure_ = classify(port_->error(), target);
        openFailureReason_ = port_->errorString();
        errorString_ = QStringLiteral("%1: %2").arg(device_, openFailureReason_);
        return false;
    }
    if (!enableLineErrorMarking()) {
        openFailureReason_ = qt_error_string(errno);
        errorString_ = QStringLiteral("%1: cannot check parity: %2").arg(device_, openFailureReason_);
        port_->close();
        openFailure_ = OpenFailure::Other;
        return false;
    }
    openFailure_ = OpenFailure::None;
    openFailureReason_.clear();
    errorString_.clear();
    hangupFd_ = ::fcntl(port_->handle(), F_DUPFD_CLOEXEC, 0);
    if (hangupFd_ >= 0) {
        hangupWatch_ = std::make_unique<QSocketNotifier>(hangupFd_, QSocketNotifier::Read);
        connect(hangupWatch_.get(), &QSocketNotifier::activated, this, &SerialLine::checkHangup);
    }
    decoder_.reset();
    ++openings_;
    return true;
}

void SerialLine::closeDevice()
{
    hangupRest_->stop();
    hangupWatch_.reset();
    if (hangupFd_ >= 0) {
        ::close(hangupFd_);
        hangupFd_ = -1;
    }
    if (port_->isOpen())
        port_->close();
}

bool SerialLine::applySettings()
{
    bool ok = port_->setBaudRate(settings_.baudRate);
    ok = port_->setDataBits(settings_.dataBits) && ok;
    ok = port_->setParity(settings_.parity) && ok;
    ok = port_->setStopBits(settings_.stopBits) && ok;
    return ok;
}

bool SerialLine::enableLineErrorMarking()
{
    // Qt sets IGNPAR and clears INPCK, so a byte spoilt on the line would come
    // in as good data. Have the terminal check parity and mark bad bytes in
    // band instead; ParmrkDecoder takes the marks out again.
    termios tio {};
    const int fd = port_->handle();
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    tio.c_iflag |= INPCK | PARMRK;
    tio.c_iflag &= ~tcflag_t(IGNPAR | ISTRIP | IGNBRK | BRKINT);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

void SerialLine::dropPending()
{
    pending_.clear();
    pendingMarks_.clear();
    decoder_.reset();
}

} // namespace tarnwick
