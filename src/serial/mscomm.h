#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "serial/line_settings.h"
#include "serial/parmrk_decoder.h"

class QSerialPort;
class QSocketNotifier;
class QTimer;

namespace tarnwick {

// Event codes reported through CommEvent.
enum CommEventCode : short {
    comEvReceive = 2, // at least RThreshold bytes wait in the receive buffer
    comEventRxParity = 1009, // bytes with a parity or framing error were received
    comEventPortLost = 1010, // the device went away while open
};

enum InputModeConstants : int {
    comInputModeText = 0,
    comInputModeBinary = 1
};

// Why the last attempt to open the port failed, in terms the operator can act on.
enum class OpenFailure {
    None,
    NoDevice,
    PermissionDenied,
    Busy,
    Other
};

// The serial communications control: a receive-only serial port with a receive
// buffer and a receive-threshold event, over QSerialPort.
//
// "Com N" maps to the device named by the environment variable TARNWICK_COMN
// when it is set, else to the device set for it with setDevice, otherwise to
// /dev/ttyS(N-1). A link is resolved at every opening, so a link that udev
// re-points at a replugged adapter finds it under its new name.
//
// Receive events: OnComm with CommEvent comEvReceive is raised whenever at
// least RThreshold (> 0) bytes wait, and raised again after the handler
// returns for as long as that holds and the handler keeps taking bytes, so
// frames already buffered are never left waiting for the next byte. OnComm is
// never raised from inside an OnComm handler.
//
// Line errors: bytes the line delivered with a parity or framing error (or a
// break) stay in the stream, flagged in InputMarks, and OnComm reports
// comEventRxParity once per batch of them.
//
// A device that goes away while open (comEventPortLost) closes the port and
// the control tries to open the same device again about once a second until
// it is back; PortOpenChanged reports both. Closing the port, or choosing
// another CommPort, ends the retrying. awaitDevice does the same for a device
// that is not there yet.
//
// InBufferSize is kept for the caller but does not cap the buffer: dropping
// bytes here would lose frames just as surely as the kernel would.
class MSComm : public QObject {
    Q_OBJECT
public:
    explicit MSComm(QObject* parent = nullptr);
    ~MSComm() override;

    static QString devicePath(int port);

    int CommPort() const { return commPort_; }
    void setCommPort(int port); // throws ControlError when open or out of range
    QString DeviceName() const { return deviceFor(commPort_); }
    // The device "Com port" opens; an empty device restores devicePath's.
    // Takes effect at the next opening, never on the open port.
    void setDevice(int port, const QString& device);
    QString deviceFor(int port) const;

    int InputMode() const { return inputMode_; }
    void setInputMode(int mode);

    int InBufferSize() const { return inBufferSize_; }
    void setInBufferSize(int size);

    QString Settings() const { return settings_.toString(); }
    void setSettings(const QString& text); // throws ControlError on a malformed text

    int RThreshold() const { return rThreshold_; }
    void setRThreshold(int bytes);

    int InputLen() const { return inputLen_; }
    void setInputLen(int bytes);

    bool PortOpen() const;
    void setPortOpen(bool open); // throws ControlError with the reason on failure

    int InBufferCount() const;
    void setInBufferCount(int count); // 0 discards every waiting byte, here and in the kernel

    // Takes the next bytes of the receive buffer, at most InputLen of them
    // (all of them when InputLen is 0).
    QByteArray Input();
    // One entry per byte of the block last returned by Input: true where the
    // line reported a parity or framing error for that byte.
    const std::vector<bool>& InputMarks() const { return inputMarks_; }

    int CommEvent() const { return commEvent_; }

    // Takes into the receive buffer every byte the line has already
    // delivered (Qt's buffer, then the kernel's), for a caller about to close
    // the port. Raises no event: the caller reads the bytes with Input.
    void drainReceived();

    std::uint64_t lineErrorCount() const { return lineErrors_; }
    // Every byte received since the control was created, taken or not.
    std::uint64_t bytesReceived() const;

    // True while the device has gone away and the control waits for it to return.
    bool isReopening() const { return reopening_; }

    // While closed: tries to open the port about once a second until it
    // opens, the port is closed or CommPort changes, as after a loss.
    void awaitDevice();
    bool isAwaitingDevice() const { return awaiting_; }

    // Why the last opening failed; None once one succeeded.
    OpenFailure openFailure() const { return openFailure_; }
    // The system's words for it.
    QString openFailureReason() const { return openFailureReason_; }

signals:
    void OnComm();
    void PortOpenChanged(bool open);
    // openFailure changed while the control retried by itself.
    void OpenFailureChanged();

private:
    void readFromPort();
    void pullFromPort();
    void raiseReceiveEvents();
    void handlePortError(int error);
    void checkHangup();
    void queuePortLoss();
    void losePort();
    void tryReopen();
    void scheduleReceiveCheck();
    void raise(int event);

    QString openDevice();
    void closeDevice();
    bool applyLineSettings();
    bool enableLineErrorMarking();
    void appendReceived(const char* data, std::size_t size);
    void discardBuffer();
    void stopReopening();

    // A child, so that a test can find it and cut off Qt's own error reports.
    QSerialPort* port_ = nullptr;
    std::unique_ptr<QSocketNotifier> hangupWatch_;
    int hangupFd_ = -1; // a duplicate of the port's handle, so the watch does not clash with Qt's own
    QTimer* reopenTimer_ = nullptr;

    int commPort_ = 1;
    int inputMode_ = comInputModeText;
    int inBufferSize_ = 1024;
    LineSettings settings_;
    int rThreshold_ = 0;
    int inputLen_ = 0;
    int commEvent_ = 0;

    // Received bytes not yet taken: buffer_[head_..]. Taking from the front only
    // moves head_; the array is compacted now and then.
    QByteArray buffer_;
    qsizetype head_ = 0;
    std::uint64_t base_ = 0; // stream position of buffer_[0]
    std::deque<std::uint64_t> marked_; // stream positions of bytes with a line error
    std::vector<bool> scratchMarks_;
    std::vector<bool> inputMarks_;
    ParmrkDecoder decoder_;
    std::uint64_t lineErrors_ = 0;
    // Stream position of the next byte to take: it moves whenever bytes are
    // taken or discarded, and only then.
    std::uint64_t readPosition() const { return base_ + std::uint64_t(head_); }

    bool raising_ = false;
    bool checkQueued_ = false;
    // Numbers each opening, so a loss reported for an earlier one is not taken
    // for the open port's.
    std::uint64_t openings_ = 0;
    std::uint64_t lossQueuedFor_ = 0;
    bool reopening_ = false;
    bool awaiting_ = false;
    OpenFailure openFailure_ = OpenFailure::None;
    QString openFailureReason_;
    std::vector<QString> devices_; // index port - 1; empty: devicePath's
    std::deque<int> deferredEvents_;
};

} // namespace tarnwick
