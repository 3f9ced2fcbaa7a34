#include "serial/mscomm.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>

#include "common/control_error.h"

// How OnComm is raised on top of QSerialPort's readyRead, and why each part
// is there:
// - Never from inside an OnComm handler (raising_). A handler may run the
//   event loop (a message box does), and Qt then delivers readyRead again;
//   the loop further up the stack picks up what arrived meanwhile.
// - Again after the handler returns, for as long as RThreshold bytes wait and
//   the handler took some (the read position moved): frames already buffered
//   must not wait for the next byte, and a handler that leaves the bytes must
//   not be called again at once for ever.
// - Line errors and a lost port are queued (deferredEvents_) and raised in
//   the order they happened, once the receive events due before them are
//   out, so they too never come from inside a handler.
// - A threshold lowered, or a port opened again, while bytes already wait is
//   checked from the event loop (scheduleReceiveCheck): the caller may be in
//   the middle of work of its own.
// The receive handler lowers RThreshold while its frame reader holds the
// start of a frame, and puts back only what it lowered: after a disturbance
// the last frame of a burst would otherwise wait for bytes that never come,
// and the configured threshold (0 turns receive events off) is the caller's.

namespace tarnwick {

namespace {

constexpr int kHighestPort = 16;
constexpr int kReopenIntervalMs = 1000;
// A terminal passes received bytes on in steps: a pause this long tells a
// quiet line from one between two steps. The whole drain is bounded, so a
// line that never stops cannot hold the program's exit.
constexpr int kDrainSettleMs = 20;
constexpr int kDrainLimitMs = 1000;

QSerialPort::Parity toQt(LineSettings::Parity p)
{
    switch (p) {
    case LineSettings::Parity::None:
        return QSerialPort::NoParity;
    case LineSettings::Parity::Even:
        return QSerialPort::EvenParity;
    case LineSettings::Parity::Odd:
        return QSerialPort::OddParity;
    case LineSettings::Parity::Mark:
        return QSerialPort::MarkParity;
    case LineSettings::Parity::Space:
        return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQt(LineSettings::StopBits s)
{
    switch (s) {
    case LineSettings::StopBits::One:
        return QSerialPort::OneStop;
    case LineSettings::StopBits::OneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case LineSettings::StopBits::Two:
        return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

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

MSComm::MSComm(QObject* parent) : QObject(parent), port_(new QSerialPort(this)), reopenTimer_(new QTimer(this))
{
    connect(port_, &QSerialPort::readyRead, this, &MSComm::readFromPort);
    connect(port_, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError e) { handlePortError(int(e)); });
    reopenTimer_->setInterval(kReopenIntervalMs);
    connect(reopenTimer_, &QTimer::timeout, this, &MSComm::tryReopen);
}

MSComm::~MSComm() { closeDevice(); }

QString MSComm::devicePath(int port)
{
    const QString mapped = qEnvironmentVariable("TARNWICK_COM" + QByteArray::number(port));
    if (!mapped.isEmpty())
        return mapped;
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

void MSComm::setDevice(int port, const QString& device)
{
    if (port < 1 || port > kHighestPort)
        return;
    if (devices_.size() < std::size_t(port))
        devices_.resize(std::size_t(port));
    devices_[std::size_t(port - 1)] = device;
}

QString MSComm::deviceFor(int port) const
{
    if (qEnvironmentVariableIsEmpty("TARNWICK_COM" + QByteArray::number(port)) && port >= 1
        && std::size_t(port) <= devices_.size() && !devices_[std::size_t(port - 1)].isEmpty())
        return devices_[std::size_t(port - 1)];
    return devicePath(port);
}

void MSComm::setCommPort(int port)
{
    if (PortOpen())
        throw ControlError(QStringLiteral("CommPort cannot change while the port is open"));
    if (port < 1 || port > kHighestPort)
        throw ControlError(QStringLiteral("Port number %1 is out of range 1 to %2").arg(port).arg(kHighestPort));
    // A different port makes waiting for the old device pointless.
    stopReopening();
    commPort_ = port;
}

void MSComm::setInputMode(int mode)
{
    if (mode != comInputModeText && mode != comInputModeBinary)
        throw ControlError(QStringLiteral("InputMode %1 is neither text (0) nor binary (1)").arg(mode));
    inputMode_ = mode;
}

void MSComm::setInBufferSize(int size)
{
    if (size <= 0)
        throw ControlError(QStringLiteral("InBufferSize %1 is not a positive size").arg(size));
    inBufferSize_ = size;
}

void MSComm::setSettings(const QString& text)
{
    const LineSettings parsed = LineSettings::parse(text);
    const LineSettings previous = settings_;
    settings_ = parsed;
    if (!PortOpen())
        return; // QSerialPort applies them on open
    if (!applyLineSettings() || !enableLineErrorMarking()) {
        const QString reason = port_->errorString();
        settings_ = previous;
        applyLineSettings();
        enableLineErrorMarking();
        throw ControlError(QStringLiteral("%1: cannot apply \"%2\": %3").arg(DeviceName(), text, reason));
    }
}

void MSComm::setRThreshold(int bytes)
{
    if (bytes < 0)
        throw ControlError(QStringLiteral("RThreshold %1 is negative").arg(bytes));
    const bool lowered = bytes > 0 && (rThreshold_ == 0 || bytes < rThreshold_);
    rThreshold_ = bytes;
    // Inside a handler the raising loop looks at the new threshold itself.
    if (lowered && !raising_)
        scheduleReceiveCheck();
}

void MSComm::setInputLen(int bytes)
{
    if (bytes < 0)
        throw ControlError(QStringLiteral("InputLen %1 is negative").arg(bytes));
    inputLen_ = bytes;
}

bool MSComm::PortOpen() const { return port_->isOpen(); }

void MSComm::setPortOpen(bool open)
{
    if (open == PortOpen()) {
        if (!open) {
            stopReopening();
            discardBuffer();
        }
        return;
    }
    stopReopening();
    discardBuffer();
    if (!open) {
        closeDevice();
        emit PortOpenChanged(false);
        return;
    }
    const QString failure = openDevice();
    if (!failure.isEmpty())
        throw ControlError(failure);
    emit PortOpenChanged(true);
}

int MSComm::InBufferCount() const
{
    // Bytes that came in while a handler ran the event loop sit in Qt's buffer
    // without a readyRead; they are waiting all the same. The control is never
    // created const, so the cast only skips the qualifier of this call.
    const_cast<MSComm*>(this)->pullFromPort();
    return int(buffer_.size() - head_);
}

std::uint64_t MSComm::bytesReceived() const
{
    const_cast<MSComm*>(this)->pullFromPort(); // see InBufferCount
    return base_ + std::uint64_t(buffer_.size());
}

void MSComm::setInBufferCount(int count)
{
    if (count != 0)
        throw ControlError(QStringLiteral("InBufferCount can only be set to 0"));
    if (PortOpen())
        port_->clear(QSerialPort::Input); // Qt's buffer and the kernel's (tcflush)
    discardBuffer();
}

QByteArray MSComm::Input()
{
    pullFromPort();
    const qsizetype waiting = buffer_.size() - head_;
    const qsizetype n = inputLen_ > 0 ? std::min<qsizetype>(inputLen_, waiting) : waiting;
    QByteArray block(buffer_.constData() + head_, n);

    inputMarks_.assign(std::size_t(n), false);
    const std::uint64_t start = base_ + std::uint64_t(head_);
    while (!marked_.empty() && marked_.front() < start + std::uint64_t(n)) {
        inputMarks_[std::size_t(marked_.front() - start)] = true;
        marked_.pop_front();
    }

    head_ += n;
    if (head_ == buffer_.size()) {
        base_ += std::uint64_t(head_);
        buffer_.truncate(0);
        head_ = 0;
    } else if (head_ >= 4096 && head_ * 2 >= buffer_.size()) {
        buffer_.remove(0, head_);
        base_ += std::uint64_t(head_);
        head_ = 0;
    }
    return block;
}

void MSComm::readFromPort()
{
    pullFromPort();
    raiseReceiveEvents();
}

void MSComm::pullFromPort()
{
    if (!port_->isOpen() || port_->bytesAvailable() == 0)
        return;
    const QByteArray chunk = port_->readAll();
    const std::uint64_t errorsBefore = lineErrors_;
    appendReceived(chunk.constData(), std::size_t(chunk.size()));
    if (lineErrors_ != errorsBefore)
        deferredEvents_.push_back(comEventRxParity);
}

void MSComm::appendReceived(const char* data, std::size_t size)
{
    const qsizetype before = buffer_.size();
    scratchMarks_.clear();
    const std::size_t marked = decoder_.decode(data, size, buffer_, scratchMarks_);
    if (marked == 0)
        return;
    lineErrors_ += marked;
    for (std::size_t i = 0; i < scratchMarks_.size(); ++i)
        if (scratchMarks_[i])
            marked_.push_back(base_ + std::uint64_t(before) + i);
}

void MSComm::raise(int event)
{
    deferredEvents_.push_back(event);
    raiseReceiveEvents();
}

void MSComm::raiseReceiveEvents()
{
    if (raising_)
        return; // the loop further up the stack sees the new bytes
    raising_ = true;
    auto done = qScopeGuard([this] { raising_ = false; });
    for (;;) {
        while (rThreshold_ > 0 && InBufferCount() >= rThreshold_) {
            const std::uint64_t readBefore = readPosition();
            commEvent_ = comEvReceive;
            emit OnComm();
            // Qt holds back readyRead while we are inside one; collect what it read.
            pullFromPort();
            // A handler that leaves the bytes would be called again at once for ever.
            if (readPosition() == readBefore)
                break;
        }
        if (deferredEvents_.empty())
            break;
        const int event = deferredEvents_.front();
        deferredEvents_.pop_front();
        commEvent_ = event;
        emit OnComm();
    }
}

void MSComm::scheduleReceiveCheck()
{
    if (checkQueued_)
        return;
    checkQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            checkQueued_ = false;
            raiseReceiveEvents();
        },
        Qt::QueuedConnection);
}

void MSComm::handlePortError(int error)
{
    // Qt reports a vanished device from deep inside its read path; close it
    // from the event loop instead.
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
        queuePortLoss();
}

void MSComm::queuePortLoss()
{
    if (!PortOpen() || lossQueuedFor_ == openings_)
        return;
    lossQueuedFor_ = openings_;
    const std::uint64_t opening = openings_;
    QMetaObject::invokeMethod(
        this,
        [this, opening] {
            // The port may have been closed and opened anew meanwhile.
            if (opening == openings_)
                losePort();
        },
        Qt::QueuedConnection);
}

void MSComm::checkHangup()
{
    // A hung-up terminal (adapter unplugged) reads as end of file. Depending on
    // its version Qt reports that as a read error or ignores it while the
    // descriptor stays readable, which would spin for ever; look for the hang-up
    // ourselves.
    pollfd p {hangupFd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        hangupWatch_->setEnabled(false);
        queuePortLoss();
    }
}

void MSComm::drainReceived()
{
    if (!PortOpen())
        return;
    pullFromPort();
    const int fd = port_->handle();
    QElapsedTimer spent;
    spent.start();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            appendReceived(chunk, std::size_t(n));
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
}

void MSComm::losePort()
{
    if (!PortOpen())
        return;

    // Keep what arrived before the loss: Qt's buffer first, then the kernel's.
    pullFromPort();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(port_->handle(), chunk, sizeof chunk);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
        if (n > 0)
            appendReceived(chunk, std::size_t(n));
    }
    decoder_.reset();

    closeDevice();
    reopening_ = true;
    reopenTimer_->start();

    raiseReceiveEvents();
    raise(comEventPortLost);
    emit PortOpenChanged(false);
}

void MSComm::awaitDevice()
{
    if (PortOpen() || reopening_)
        return;
    awaiting_ = true;
    reopenTimer_->start();
}

void MSComm::tryReopen()
{
    if (PortOpen()) {
        stopReopening();
        return;
    }
    const OpenFailure before = openFailure_;
    if (!openDevice().isEmpty()) {
        if (openFailure_ != before)
            emit OpenFailureChanged();
        return;
    }
    stopReopening();
    emit PortOpenChanged(true);
    scheduleReceiveCheck();
}

void MSComm::stopReopening()
{
    reopening_ = false;
    awaiting_ = false;
    reopenTimer_->stop();
}

QString MSComm::openDevice()
{
    const QString path = DeviceName();
    // Qt's lock file is named after the path it opens; the kernel's name is
    // the one other serial programs lock too.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString target = canonical.isEmpty() ? path : canonical;
    port_->setPortName(target);
    applyLineSettings(); // stored while closed, applied by open
    if (!port_->open(QIODevice::ReadOnly)) {
        openFailure_ = classify(port_->error(), target);
        openFailureReason_ = port_->errorString();
        return QStringLiteral("%1: %2").arg(path, port_->errorString());
    }
    if (!enableLineErrorMarking()) {
        const QString reason = QStringLiteral("%1: cannot check parity: %2").arg(path, qt_error_string(errno));
        openFailureReason_ = qt_error_string(errno);
        port_->close();
        openFailure_ = OpenFailure::Other;
        return reason;
    }
    openFailure_ = OpenFailure::None;
    openFailureReason_.clear();
    hangupFd_ = ::fcntl(port_->handle(), F_DUPFD_CLOEXEC, 0);
    if (hangupFd_ >= 0) {
        hangupWatch_ = std::make_unique<QSocketNotifier>(hangupFd_, QSocketNotifier::Read);
        connect(hangupWatch_.get(), &QSocketNotifier::activated, this, &MSComm::checkHangup);
    }
    decoder_.reset();
    ++openings_;
    return {};
}

void MSComm::closeDevice()
{
    hangupWatch_.reset();
    if (hangupFd_ >= 0) {
        ::close(hangupFd_);
        hangupFd_ = -1;
    }
    if (port_->isOpen())
        port_->close();
}

bool MSComm::applyLineSettings()
{
    bool ok = port_->setBaudRate(settings_.baudRate);
    ok = port_->setDataBits(QSerialPort::DataBits(settings_.dataBits)) && ok;
    ok = port_->setParity(toQt(settings_.parity)) && ok;
    ok = port_->setStopBits(toQt(settings_.stopBits)) && ok;
    return ok;
}

bool MSComm::enableLineErrorMarking()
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

void MSComm::discardBuffer()
{
    base_ += std::uint64_t(buffer_.size());
    buffer_.truncate(0);
    head_ = 0;
    marked_.clear();
    decoder_.reset();
}

} // namespace tarnwick
