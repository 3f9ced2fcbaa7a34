#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include "serial/parmrk_decoder.h"

class QSocketNotifier;
class QTimer;

namespace tarnwick {

// How the line is clocked and framed; QSerialPort's own terms.
struct LineSettings {
    qint32 baudRate = 19200;
    QSerialPort::Parity parity = QSerialPort::EvenParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;

    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// Why the last attempt to open the line failed, in terms the operator can act on.
enum class OpenFailure {
    None,
    NoDevice,
    PermissionDenied,
    Busy,
    Other
};

// A receive-only serial line over QSerialPort.
//
// Every byte the line delivers is emitted once, in order, by `received`,
// with one mark per byte: true where the terminal reported a parity or
// framing error (or a break) for it. `received` is never emitted from inside
// a slot connected to it: a slot may run the event loop (a message box
// does), and the bytes that came in meanwhile follow once it returns.
//
// A device that goes away while open (the other side closes, or the
// terminal hangs up as an unplugged adapter does) closes the line after
// everything it delivered before is out; `lost` and `openChanged(false)`
// follow, and the line tries to open the same device again about once a
// second until it is back. A link is resolved at every opening, so a link
// that udev re-points at a replugged adapter finds it under its new name.
// close(), or opening another device, ends the retrying; awaitDevice does
// the same for a device that is not there yet.
class SerialLine : public QObject {
    Q_OBJECT
public:
    explicit SerialLine(QObject* parent = nullptr);
    ~SerialLine() override;

    // Opens `device` with settings(). False when it cannot be opened, with
    // openFailure(), openFailureReason() and errorString() saying why.
    bool open(const QString& device);
    // Closes the line, dropping what it has not emitted yet, and stops waiting for the device.
    void close();
    bool isOpen() const;

    // The device the line opens, and reopens after a loss.
    QString device() const { return device_; }
    // Points the line at another device for its next opening (a retry
    // included); the open line is never touched.
    void setDevice(const QString& device);

    LineSettings settings() const { return settings_; }
    // Applied at once when open; false, and the previous settings kept, when the device refuses them.
    bool setSettings(const LineSettings& settings);

    // Drops every byte the line holds, here and in the kernel, unread.
    void discardReceived();
    // Emits every byte the line has already delivered (Qt's buffer, then the
    // kernel's, until it has been quiet for a moment), for a caller about to
    // close it.
    void drainReceived();

    // True while the device has gone away and the line waits for it to return.
    bool isReopening() const { return reopening_; }
    // While closed: tries to open the device about once a second until it
    // opens, the line is closed or opened elsewhere, as after a loss.
    void awaitDevice();
    bool isAwaitingDevice() const { return awaiting_; }

    // Why the last opening failed; None once one succeeded.
    OpenFailure openFailure() const { return openFailure_; }
    // The system's words for it.
    QString openFailureReason() const { return openFailureReason_; }
    // The device and the system's words, for a message.
    QString errorString() const { return errorString_; }

    std::uint64_t lineErrorCount() const { return lineErrors_; }
    // Every byte received since the line was created, emitted or not.
    std::uint64_t bytesReceived() const { return bytesReceived_; }

signals:
    void received(const QByteArray& bytes, const std::vector<bool>& marks);
    void lost();
    void openChanged(bool open);
    // openFailure changed while the line retried by itself.
    void openFailureChanged();

private:
    enum class Notice {
        Lost,
        Reopened
    };

    void pull();
    void deliver();
    void readAllFrom(int fd);
    void handlePortError(QSerialPort::SerialPortError error);
    void checkHangup();
    void queueLoss();
    void lose();
    void tryReopen();
    void stopReopening();

    bool openDevice();
    void closeDevice();
    bool applySettings();
    bool enableLineErrorMarking();
    void append(const char* data, std::size_t size);
    void dropPending();

    // A child, so that a test can find it and cut off Qt's own error reports.
    QSerialPort* port_ = nullptr;
    std::unique_ptr<QSocketNotifier> hangupWatch_;
    int hangupFd_ = -1; // a duplicate of the port's handle, so the watch does not clash with Qt's own
    // The watch wakes for every byte that arrives as well; while bytes flow
    // it rests between looks, so a line at full rate costs a look a tenth of
    // a second instead of one a frame.
    QTimer* hangupRest_ = nullptr;
    QTimer* reopenTimer_ = nullptr;

    QString device_;
    LineSettings settings_;

    // Decoded, not yet emitted.
    QByteArray pending_;
    std::vector<bool> pendingMarks_;
    ParmrkDecoder decoder_;
    std::deque<Notice> notices_;
    bool delivering_ = false;

    std::uint64_t lineErrors_ = 0;
    std::uint64_t bytesReceived_ = 0;
    // Numbers each opening, so a loss reported for an earlier one is not taken
    // for the open line's.
    std::uint64_t openings_ = 0;
    std::uint64_t lossQueuedFor_ = 0;
    bool reopening_ = false;
    bool awaiting_ = false;
    OpenFailure openFailure_ = OpenFailure::None;
    QString openFailureReason_;
    QString errorString_;
};

} // namespace tarnwick
