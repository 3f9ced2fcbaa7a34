/*
 * Drives the serial control MSComm against pseudo-terminals: a test writes to a Pty, the control
 * opens the slave path that Com 1 is mapped to, and the OnComm event, the buffer count and a spy
 * on the open state show the result. init() builds terminal, mapping, control and spy anew, and
 * cleanup() takes them down in reverse. Tests write and then wait with the QTRY macros, because
 * bytes reach the control's buffer only while the event loop runs. The later tests take the device
 * away, bring it back, or make the opening fail for a known reason.
 */
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "common/control_error.h"
#include "serial/mscomm.h"
#include "pty.h"

using tarnwick::ControlError;
using tarnwick::MSComm;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

using tarnwick::test::bytes;

// Every byte value once, in an order that puts the ones a cooked terminal
// would eat or change (CR, LF, XON, XOFF, ^C, 0xFF, 0x00) next to each other.
QByteArray allByteValues()
{
    // Twelve hand-picked bytes go ahead of the full run from 0 to 255, so the result has 268
    // bytes.
    QByteArray out = bytes({0x0D, 0x0A, 0xFF, 0x11, 0x13, 0x03, 0x00, 0xFF, 0xFF, 0x7F, 0x1A, 0x04});
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int v = 0; v < 256; ++v)
        out.append(char(v));
    return out;
}

// User plus system time used by the whole process so far, in seconds: 1 s and 250000 microseconds
// give 1.25. The difference between two readings tells whether the process was busy or asleep in
// between.
double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// As the program configures it.
void configure(MSComm& comm, int port = 1)
{
    // The port number has to come before the opening, as setCommPort() throws on an open port.
    // Threshold and input length are both 12, so each receive event stands for one block of 12
    // bytes. Opening is the last step and throws a ControlError on failure, by which time the
    // other settings are already made.
    comm.setCommPort(port);
    comm.setInputMode(tarnwick::comInputModeBinary);
    comm.setInBufferSize(12000);
    comm.setSettings(QStringLiteral("19200,e,8,1"));
    comm.setRThreshold(12);
    comm.setInputLen(12);
    comm.setPortOpen(true);
}

// Records what each OnComm call saw.
struct Recorder {
    // One entry per OnComm call, whatever the event; blocks grows only for receive events whose
    // bytes were taken, so the two lists can differ in length.
    std::vector<int> events;
    std::vector<QByteArray> blocks;
    // When false, the bytes stay in the control's buffer, as with a handler that ignores them.
    bool take = true;

    // The connection ends with the control, its context object. Until then the lambda uses this
    // recorder by address, so the recorder must stay where it is.
    void attach(MSComm& comm)
    {
        QObject::connect(&comm, &MSComm::OnComm, &comm, [this, &comm] {
            events.push_back(comm.CommEvent());
            if (take && comm.CommEvent() == tarnwick::comEvReceive)
                blocks.push_back(comm.Input());
        });
    }
    // Joins the blocks so that a test need not know how the bytes were split between events.
    QByteArray received() const
    {
        QByteArray all;
        for (const QByteArray& b : blocks)
            all += b;
        return all;
    }
    int count(int event) const { return int(std::count(events.begin(), events.end(), event)); }
};

} // namespace

// Each test starts with a control on a pseudo-terminal as Com 1, not yet
// configured, and a spy on its open state.
class TestMSComm : public QObject {
    Q_OBJECT
private slots:
    // QTest runs init() before and cleanup() after each test function, and for each data row of
    // one.
    void init();
    void cleanup();

    void mapsPortNumbersToDevices();
    void openingMissingDeviceFailsWithPathAndReason();
    void portSettingsRejectedWhileOpen();
    void terminalChecksAndMarksParity();
    void settingsChangedWhileOpenTakeEffect();
    void everyByteValueArrivesUnchanged();
    void noEventBelowThreshold();
    void raisesAgainWhileFramesWait();
    void handlerThatTakesNothingIsNotCalledAgainAtOnce();
    void neverReentersHandler();
    void loweringThresholdRaisesForWaitingBytes();
    void inputLenZeroTakesEverything();
    void clearingDiscardsKernelBytesToo();
    void closingDiscardsBuffer();
    void lostDeviceClosesPortWithoutSpinning();
    void lostDeviceIsReopenedWhenBack();
    void hungUpTerminalIsNoticedAndReopened();
    void hangUpIsRaisedWithoutQtsErrorReport_data();
    void hangUpIsRaisedWithoutQtsErrorReport();
    void closingStopsReopening();
    void deviceSetForAPortIsOpenedUnlessTheEnvironmentSaysOtherwise();
    void failedOpeningSaysWhy_data();
    void failedOpeningSaysWhy();
    void awaitedDeviceIsOpenedWhenItAppears();

private:
    // Configures the control with the recorder on its event; take: whether
    // the recorder takes each block.
    void openRecorded(bool take = true);
    // Com 1 becomes a link to the terminal, as udev names an adapter.
    void comThroughLink();
    // Points the link at another terminal, as udev does for a replugged adapter.
    void repointLink(const Pty& to);

    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> dir_;
    // Set by comThroughLink(), which has to run before repointLink().
    QString link_;
    // Maps Com 1 for as long as it lives and then puts back the mapping it found, so two for the
    // same port must be undone in reverse order.
    std::unique_ptr<ScopedComPort> com1_;
    std::unique_ptr<MSComm> comm_;
    // Entry 0 is the first opening, entry 1 the loss or closing, entry 2 the next opening.
    std::unique_ptr<QSignalSpy> changes_;
    Recorder rec_;
};

void TestMSComm::init()
{
    // The terminal must exist before its path can be mapped, and the control before the spy can
    // connect to it. If a check fails here, QTest does not run the test function.
    pty_ = std::make_unique<Pty>();
    QVERIFY(pty_->isValid());
    com1_ = std::make_unique<ScopedComPort>(1, pty_->slavePath());
    comm_ = std::make_unique<MSComm>();
    changes_ = std::make_unique<QSignalSpy>(comm_.get(), &MSComm::PortOpenChanged);
    rec_ = Recorder();
}

void TestMSComm::cleanup()
{
    // The spy goes before the control it watches, and the control before the mapping and the
    // terminal it uses.
    changes_.reset();
    comm_.reset();
    com1_.reset();
    dir_.reset();
    pty_.reset();
}

void TestMSComm::openRecorded(bool take)
{
    rec_.take = take;
    // Attached before the port opens, so that no event is missed.
    rec_.attach(*comm_);
    configure(*comm_);
}

void TestMSComm::comThroughLink()
{
    // Call this before opening the port, since the mapping in force at that moment decides which
    // device is opened.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    link_ = dir_->filePath(QStringLiteral("tarnwick-test-%1").arg(QCoreApplication::applicationPid()));
    QVERIFY(QFile::link(pty_->slavePath(), link_));
    com1_.reset(); // first, as it puts back what it found
    com1_ = std::make_unique<ScopedComPort>(1, link_);
}

void TestMSComm::repointLink(const Pty& to)
{
    // QFile::link() does not overwrite an existing name, so the old link has to go first.
    QVERIFY(QFile::remove(link_));
    QVERIFY(QFile::link(to.slavePath(), link_));
}

void TestMSComm::mapsPortNumbersToDevices()
{
    // With no device set for it, Com n falls back to /dev/ttyS(n-1): 2 gives ttyS1 and 4 gives
    // ttyS3.
    ScopedComPort none2(2, QString());
    QCOMPARE(MSComm::devicePath(2), QStringLiteral("/dev/ttyS1"));
    {
        // Holds for this block only; at its end the state set by none2 is back.
        ScopedComPort com2(2, QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(MSComm::devicePath(2), QStringLiteral("/dev/ttyUSB0"));
    }
    ScopedComPort none4(4, QString());
    QCOMPARE(MSComm::devicePath(4), QStringLiteral("/dev/ttyS3"));
}

void TestMSComm::openingMissingDeviceFailsWithPathAndReason()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no-such-tty"));
    ScopedComPort com1(1, missing);
    try {
        configure(*comm_);
        QFAIL("opening a missing device succeeded");
    } catch (const ControlError& e) {
        QVERIFY2(e.message().contains(missing), qPrintable(e.message()));
        // The path alone is not enough: more than four further characters must be there to give a
        // reason.
        QVERIFY2(e.message().size() > missing.size() + 4, qPrintable(e.message()));
    }
    QVERIFY(!comm_->PortOpen());
    // A first opening that fails is not retried by itself; that takes a call of awaitDevice(), or
    // a port that was open and got lost.
    QVERIFY(!comm_->isReopening());
    QCOMPARE(changes_->count(), 0);
}

void TestMSComm::portSettingsRejectedWhileOpen()
{
    MSComm& comm = *comm_;
    configure(comm);
    QVERIFY(comm.PortOpen());
    QVERIFY_THROWS_EXCEPTION(ControlError, comm.setCommPort(2));
    QCOMPARE(comm.CommPort(), 1);
    comm.setPortOpen(false);
    QVERIFY_THROWS_EXCEPTION(ControlError, comm.setCommPort(0));
    QVERIFY_THROWS_EXCEPTION(ControlError, comm.setCommPort(17));
    QVERIFY_THROWS_EXCEPTION(ControlError, comm.setInputMode(2));
    // One field short. The refused text must leave the earlier settings in force, which the next
    // line checks.
    QVERIFY_THROWS_EXCEPTION(ControlError, comm.setSettings(QStringLiteral("19200,e,8")));
    QCOMPARE(comm.Settings(), QStringLiteral("19200,e,8,1"));
    // Setting the count serves to clear the buffer with 0; it cannot be set to 5.
    QVERIFY_THROWS_EXCEPTION(ControlError, comm.setInBufferCount(5));
}

void TestMSComm::terminalChecksAndMarksParity()
{
    configure(*comm_);

    // These flags belong to the terminal and not to one descriptor, so the Pty's own slave
    // descriptor shows what the control has set.
    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    // INPCK turns parity checking on and PARMRK delivers a bad byte as 0xFF, 0x00 and the byte
    // itself. IGNPAR would drop such bytes, and ISTRIP would cut every byte to seven bits.
    QVERIFY(tio.c_iflag & INPCK);
    QVERIFY(tio.c_iflag & PARMRK);
    QVERIFY(!(tio.c_iflag & IGNPAR));
    QVERIFY(!(tio.c_iflag & ISTRIP));
    // Each of these would eat or change binary data: IXON takes 0x11 and 0x13, ICRNL turns 0x0D
    // into 0x0A, and ISIG makes a signal of 0x03.
    QVERIFY(!(tio.c_iflag & (IXON | ICRNL | INLCR | IGNCR)));
    QVERIFY(!(tio.c_lflag & (ICANON | ECHO | ISIG)));
    QCOMPARE(cfgetispeed(&tio), speed_t(B19200));
}

void TestMSComm::settingsChangedWhileOpenTakeEffect()
{
    MSComm& comm = *comm_;
    configure(comm);
    comm.setSettings(QStringLiteral("9600,e,8,1"));
    QCOMPARE(comm.Settings(), QStringLiteral("9600,e,8,1"));

    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    // The new speed must have reached the terminal, not just the Settings() text.
    QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
    // Qt's setters reset the input flags; marking must survive them.
    QVERIFY(tio.c_iflag & INPCK);
    QVERIFY(tio.c_iflag & PARMRK);
    QVERIFY(!(tio.c_iflag & IGNPAR));
}

void TestMSComm::everyByteValueArrivesUnchanged()
{
    MSComm& comm = *comm_;
    openRecorded();
    // The 268 bytes are 22 blocks of 12 and 4 more, which would never reach a threshold of 12.
    // Length 0 takes whatever waits and threshold 1 reports any arrival, so the tail comes through
    // too.
    comm.setInputLen(0);
    comm.setRThreshold(1);

    const QByteArray sent = allByteValues();
    QVERIFY(pty_->write(sent));
    QTRY_COMPARE(rec_.received().size(), sent.size());
    QCOMPARE(rec_.received().toHex(' '), sent.toHex(' '));
    // While marking is on, the terminal doubles each good 0xFF. One mistaken for the start of an
    // error mark would be counted here.
    QCOMPARE(comm.lineErrorCount(), 0u);
    QCOMPARE(rec_.count(tarnwick::comEventRxParity), 0);
    QVERIFY(std::none_of(comm.InputMarks().begin(), comm.InputMarks().end(), [](bool m) { return m; }));
}

void TestMSComm::noEventBelowThreshold()
{
    openRecorded();

    QVERIFY(pty_->write(QByteArray(11, 'a')));
    QTRY_COMPARE(comm_->InBufferCount(), 11);
    // Gives a wrongly raised event the chance to arrive before the list is checked.
    QCoreApplication::processEvents();
    QVERIFY(rec_.events.empty());

    // The twelfth byte reaches the threshold, and the block must also hold the eleven that were
    // waiting.
    QVERIFY(pty_->write(QByteArray(1, 'b')));
    QTRY_COMPARE(rec_.events.size(), std::size_t(1));
    QCOMPARE(rec_.events[0], int(tarnwick::comEvReceive));
    QCOMPARE(rec_.blocks[0], QByteArray(11, 'a') + 'b');
    QCOMPARE(comm_->InBufferCount(), 0);
}

void TestMSComm::raisesAgainWhileFramesWait()
{
    openRecorded();

    // Five blocks and a bit more, in one write: one event per full block, and
    // the tail waits for more bytes instead of being handed out short.
    QByteArray sent;
    // Five letters, a to e, 12 times each, make 60 bytes; with the tail of 3 that is 63.
    for (char c = 'a'; c < 'f'; ++c)
        sent += QByteArray(12, c);
    sent += "xyz";
    QVERIFY(pty_->write(sent));
    QTRY_COMPARE(rec_.blocks.size(), std::size_t(5));
    QTRY_COMPARE(comm_->InBufferCount(), 3);
    QCoreApplication::processEvents();
    QCOMPARE(rec_.blocks.size(), std::size_t(5));
    for (const QByteArray& b : rec_.blocks)
        QCOMPARE(b.size(), 12);
    QCOMPARE(rec_.received(), sent.left(60));
}

void TestMSComm::handlerThatTakesNothingIsNotCalledAgainAtOnce()
{
    openRecorded(false);

    QVERIFY(pty_->write(QByteArray(24, 'a')));
    QTRY_COMPARE(comm_->InBufferCount(), 24);
    QTRY_VERIFY(!rec_.events.empty());
    QCoreApplication::processEvents();
    // The 24 bytes may come in as one piece or two, so one or two events are both right; the count
    // is kept to compare with after the next write.
    const std::size_t afterFirst = rec_.events.size();
    QVERIFY2(afterFirst <= 2, "one event per arrival at most");

    // New bytes arriving is a new occasion to hear about the waiting ones.
    QVERIFY(pty_->write(QByteArray(1, 'b')));
    QTRY_COMPARE(comm_->InBufferCount(), 25);
    QTRY_COMPARE(rec_.events.size(), afterFirst + 1);
}

void TestMSComm::neverReentersHandler()
{
    MSComm& comm = *comm_;
    Pty& pty = *pty_;
    configure(comm);

    int depth = 0;
    int deepest = 0;
    int calls = 0;
    QByteArray received;
    QObject::connect(&comm, &MSComm::OnComm, &comm, [&] {
        ++depth;
        // A value above 1 would mean that the handler ran inside itself.
        deepest = std::max(deepest, depth);
        ++calls;
        received += comm.Input();
        if (calls == 1) {
            // A handler that spins the event loop (as a message box does) while
            // more bytes come in must not be called again from within.
            QVERIFY(pty.write(QByteArray(24, 'b')));
            // This wait runs the event loop while the handler is still on the stack. The 24 bytes
            // must gather in the buffer without raising an event.
            QTRY_COMPARE(comm.InBufferCount(), 24);
        }
        --depth;
    });

    QVERIFY(pty.write(QByteArray(12, 'a')));
    // One call for the first 12 bytes, then two for the 24 that came meanwhile, raised once the
    // first call has returned.
    QTRY_COMPARE(calls, 3);
    QCOMPARE(deepest, 1);
    QCOMPARE(received, QByteArray(12, 'a') + QByteArray(24, 'b'));
}

void TestMSComm::loweringThresholdRaisesForWaitingBytes()
{
    openRecorded();

    QVERIFY(pty_->write(QByteArray(5, 'a')));
    QTRY_COMPARE(comm_->InBufferCount(), 5);
    QVERIFY(rec_.events.empty());
    // No more bytes follow, so the lower threshold alone must raise the event. Input() may take up
    // to 12 and gets the 5 there are.
    comm_->setRThreshold(5);
    QTRY_COMPARE(rec_.blocks.size(), std::size_t(1));
    QCOMPARE(rec_.blocks[0], QByteArray(5, 'a'));
}

void TestMSComm::inputLenZeroTakesEverything()
{
    MSComm& comm = *comm_;
    configure(comm);
    comm.setRThreshold(0); // no receive events: the test reads by itself

    QVERIFY(pty_->write(QByteArray(30, 'q')));
    QTRY_COMPARE(comm.InBufferCount(), 30);
    // The input length is still 12 from configure(), so 12 of the 30 bytes are taken and 18 stay.
    QCOMPARE(comm.Input(), QByteArray(12, 'q'));
    QCOMPARE(comm.InputMarks().size(), std::size_t(12));
    QCOMPARE(comm.InBufferCount(), 18);
    comm.setInputLen(0);
    QCOMPARE(comm.Input(), QByteArray(18, 'q'));
    QCOMPARE(comm.InBufferCount(), 0);
    QCOMPARE(comm.Input(), QByteArray());
    // The marks go with the latest Input() call, so an empty read must leave none of the earlier
    // ones.
    QVERIFY(comm.InputMarks().empty());
}

void TestMSComm::clearingDiscardsKernelBytesToo()
{
    MSComm& comm = *comm_;
    configure(comm);
    comm.setRThreshold(0);
    comm.setInputLen(0);

    QVERIFY(pty_->write(QByteArray(7, 'o')));
    QTRY_COMPARE(comm.InBufferCount(), 7);
    // Written while the event loop is not running: these wait in the kernel.
    QVERIFY(pty_->write(QByteArray(9, 'k')));
    // Must drop the 7 bytes already buffered and the 9 in the kernel. If the latter survived, they
    // would come out ahead of the new text and the count would be 12 instead of 3.
    comm.setInBufferCount(0);
    QCOMPARE(comm.InBufferCount(), 0);

    QVERIFY(pty_->write(QByteArray("new")));
    QTRY_COMPARE(comm.InBufferCount(), 3);
    QCOMPARE(comm.Input(), QByteArray("new"));
}

void TestMSComm::closingDiscardsBuffer()
{
    MSComm& comm = *comm_;
    QSignalSpy& changes = *changes_;
    configure(comm);
    comm.setRThreshold(0);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).toBool(), true);

    QVERIFY(pty_->write(QByteArray(5, 'z')));
    QTRY_COMPARE(comm.InBufferCount(), 5);
    comm.setPortOpen(false);
    QVERIFY(!comm.PortOpen());
    // Closing on purpose drops unread bytes, whereas after a loss they stay readable.
    QCOMPARE(comm.InBufferCount(), 0);
    QCOMPARE(changes.count(), 2);
    QCOMPARE(changes.at(1).at(0).toBool(), false);

    // The device is released: another program may open it now.
    QSerialPort other(pty_->slavePath());
    QVERIFY2(other.open(QIODevice::ReadOnly), qPrintable(other.errorString()));
}

void TestMSComm::lostDeviceClosesPortWithoutSpinning()
{
    MSComm& comm = *comm_;
    QSignalSpy& changes = *changes_;
    openRecorded(false);
    // Without receive events and with a recorder that takes nothing, the five bytes are sure to be
    // unread when the device goes.
    comm.setRThreshold(0);

    QVERIFY(pty_->write(QByteArray(5, 'k')));
    QTRY_COMPARE(comm.InBufferCount(), 5);
    pty_->closeMaster();

    QTRY_VERIFY(!comm.PortOpen());
    QTRY_COMPARE(changes.count(), 2);
    QCOMPARE(changes.at(1).at(0).toBool(), false);
    QCOMPARE(rec_.count(tarnwick::comEventPortLost), 1);
    QCOMPARE(comm.CommEvent(), int(tarnwick::comEventPortLost));
    QVERIFY(comm.isReopening());
    // What came in before the loss is still there to be read.
    QCOMPARE(comm.InBufferCount(), 5);

    // A second of a dead device: no spinning on its descriptor and no flood of events.
    const double cpuBefore = cpuSeconds();
    // The event loop runs during this wait. A dead descriptor that kept waking it would burn close
    // to 1.2 s of CPU, far above the limit of 0.5 s.
    QTest::qWait(1200);
    const double cpuUsed = cpuSeconds() - cpuBefore;
    QVERIFY2(cpuUsed < 0.5, qPrintable(QStringLiteral("%1 s of CPU while idle").arg(cpuUsed)));
    QCOMPARE(rec_.count(tarnwick::comEventPortLost), 1);
    // Tries to reopen that fail must not signal, as the port stays closed throughout.
    QCOMPARE(changes.count(), 2);
    QVERIFY(!comm.PortOpen());
}

void TestMSComm::lostDeviceIsReopenedWhenBack()
{
    MSComm& comm = *comm_;
    QSignalSpy& changes = *changes_;
    // The second terminal has a path of its own, so only a link lets the same port name lead to
    // it.
    comThroughLink();
    openRecorded();

    pty_->closeMaster();
    QTRY_COMPARE(changes.count(), 2);
    QVERIFY(!comm.PortOpen());

    Pty second;
    QVERIFY(second.isValid());
    repointLink(second);
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), 30000);
    QCOMPARE(changes.count(), 3);
    QCOMPARE(changes.at(2).at(0).toBool(), true);
    QVERIFY(!comm.isReopening());

    // And it receives again, with the same settings.
    termios tio {};
    // The second terminal has not been configured before, so PARMRK here shows that reopening
    // applied the settings again.
    QCOMPARE(tcgetattr(second.slaveFd(), &tio), 0);
    QVERIFY(tio.c_iflag & PARMRK);
    QVERIFY(second.write(QByteArray(12, 'r')));
    QTRY_COMPARE(rec_.received(), QByteArray(12, 'r'));
}

void TestMSComm::hungUpTerminalIsNoticedAndReopened()
{
    // An unplugged adapter leaves a hung-up descriptor that reads as end of
    // file, which Qt does not report at all.
    QSignalSpy& changes = *changes_;
    openRecorded();

    if (!pty_->hangUp())
        QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
    QTRY_COMPARE(changes.count(), 2);
    QCOMPARE(changes.at(1).at(0).toBool(), false);
    QCOMPARE(rec_.count(tarnwick::comEventPortLost), 1);

    // The terminal itself is still there, so it comes back on the next try.
    QTRY_VERIFY_WITH_TIMEOUT(comm_->PortOpen(), 30000);
    QCOMPARE(changes.count(), 3);
    QVERIFY(pty_->write(QByteArray(12, 'h')));
    QTRY_COMPARE(rec_.received(), QByteArray(12, 'h'));
}

void TestMSComm::hangUpIsRaisedWithoutQtsErrorReport_data()
{
    QTest::addColumn<bool>("hangUp");
    QTest::newRow("other side closed") << false;
    QTest::newRow("terminal hung up") << true;
}

void TestMSComm::hangUpIsRaisedWithoutQtsErrorReport()
{
    // Whether Qt reports a hung-up terminal depends on its version; the
    // control's own watch must see it alone. Qt's report is cut off here.
    QFETCH(bool, hangUp);
    QSignalSpy& changes = *changes_;
    auto* port = comm_->findChild<QSerialPort*>();
    QVERIFY(port);
    // disconnect() returns false if there was nothing to cut, so this also fails when the control
    // does not listen to that signal and the test would prove nothing.
    QVERIFY(QObject::disconnect(port, &QSerialPort::errorOccurred, comm_.get(), nullptr));
    openRecorded();

    if (!hangUp)
        pty_->closeMaster();
    else if (!pty_->hangUp())
        QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
    QTRY_COMPARE(changes.count(), 2);
    QCOMPARE(changes.at(1).at(0).toBool(), false);
    QCOMPARE(rec_.count(tarnwick::comEventPortLost), 1);
}

void TestMSComm::closingStopsReopening()
{
    MSComm& comm = *comm_;
    comThroughLink();
    configure(comm);
    pty_->closeMaster();
    QTRY_VERIFY(comm.isReopening());

    // The port is closed already, but this call must also end the pending tries.
    comm.setPortOpen(false);
    QVERIFY(!comm.isReopening());
    Pty second;
    QVERIFY(second.isValid());
    // The name leads to a working terminal again, so a try that was still pending would succeed
    // and show up below.
    repointLink(second);
    QTest::qWait(1500); // longer than the retry interval
    QVERIFY(!comm.PortOpen());
}

void TestMSComm::deviceSetForAPortIsOpenedUnlessTheEnvironmentSaysOtherwise()
{
    Pty mapped;
    Pty fromEnvironment;
    QVERIFY(mapped.isValid() && fromEnvironment.isValid());
    // Takes away the mapping from init(), which would otherwise win over setDevice().
    ScopedComPort none1(1, QString());
    MSComm& comm = *comm_;
    rec_.attach(comm);
    comm.setDevice(1, mapped.slavePath());
    QCOMPARE(comm.deviceFor(1), mapped.slavePath());
    QCOMPARE(comm.deviceFor(2), QStringLiteral("/dev/ttyS1"));
    configure(comm);
    QVERIFY(mapped.write(QByteArray(12, 'm')));
    QTRY_COMPARE(rec_.received(), QByteArray(12, 'm'));
    comm.setPortOpen(false);

    ScopedComPort com1(1, fromEnvironment.slavePath());
    // The environment comes first, then setDevice(), then the built-in ttyS name. The new mapping
    // counts from the next opening.
    QCOMPARE(comm.DeviceName(), fromEnvironment.slavePath());
    comm.setPortOpen(true);
    QVERIFY(fromEnvironment.write(QByteArray(12, 'e')));
    QTRY_COMPARE(rec_.received(), QByteArray(12, 'm') + QByteArray(12, 'e'));
}

void TestMSComm::failedOpeningSaysWhy_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<int>("failure");
    QTest::newRow("no such device") << QStringLiteral("absent") << int(tarnwick::OpenFailure::NoDevice);
    // The link itself exists but its target does not, which must count as a missing device too.
    QTest::newRow("dangling link") << QStringLiteral("dangling") << int(tarnwick::OpenFailure::NoDevice);
    QTest::newRow("busy") << QStringLiteral("busy") << int(tarnwick::OpenFailure::Busy);
    QTest::newRow("permission denied") << QStringLiteral("permission") << int(tarnwick::OpenFailure::PermissionDenied);
}

void TestMSComm::failedOpeningSaysWhy()
{
    QFETCH(QString, blocker);
    QFETCH(int, failure);
    QTemporaryDir dir;
    Pty pty;
    QVERIFY(pty.isValid());
    QString device = pty.slavePath();
    QSerialPort other;
    if (blocker == QLatin1String("absent")) {
        device = dir.filePath(QStringLiteral("ttyUSB9"));
    } else if (blocker == QLatin1String("dangling")) {
        device = dir.filePath(QStringLiteral("usb-gone"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("ttyUSB9")), device));
    } else if (blocker == QLatin1String("busy")) {
        // Another serial program has it, under its kernel name; the port is a link.
        other.setPortName(pty.slavePath());
        // Stays open until the function ends, so the terminal is taken when the control tries. The
        // control comes by the link's name, so comparing names would not reveal the clash.
        QVERIFY2(other.open(QIODevice::ReadOnly), qPrintable(other.errorString()));
        device = dir.filePath(QStringLiteral("usb-instrument"));
        QVERIFY(QFile::link(pty.slavePath(), device));
    }
    // The terminal is root's and mode 600: anyone else is refused, so root
    // tries as nobody.
    const bool asNobody = blocker == QLatin1String("permission") && ::geteuid() == 0;
    // An ordinary user owns the terminal and could open it, so the right to read is removed. Root
    // is not held back by mode bits.
    if (blocker == QLatin1String("permission") && !asNobody)
        QVERIFY(QFile::setPermissions(device, QFileDevice::WriteOwner));
    ScopedComPort com1(1, device);
    MSComm& comm = *comm_;
    if (asNobody)
        QCOMPARE(::seteuid(65534), 0);
    // The result is kept in a flag because a failing check returns from the function, and
    // returning before the user id is put back would leave the following tests without root's
    // rights.
    bool failed = false;
    try {
        configure(comm);
    } catch (const ControlError&) {
        failed = true;
    }
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);
    QVERIFY(failed);
    QCOMPARE(int(comm.openFailure()), failure);
    QVERIFY(!comm.PortOpen());
}

void TestMSComm::awaitedDeviceIsOpenedWhenItAppears()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-instrument"));
    ScopedComPort com1(1, link);
    MSComm& comm = *comm_;
    rec_.attach(comm);
    // The link does not exist yet. Only the opening, the last step of configure(), fails, so the
    // settings stand for the later try.
    QVERIFY_THROWS_EXCEPTION(ControlError, configure(comm));
    comm.awaitDevice();
    QVERIFY(comm.isAwaitingDevice());
    QVERIFY(!comm.isReopening());

    Pty pty;
    QVERIFY(pty.isValid());
    QVERIFY(QFile::link(pty.slavePath(), link));
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), 30000);
    QVERIFY(!comm.isAwaitingDevice());
    QCOMPARE(comm.openFailure(), tarnwick::OpenFailure::None);
    // Just the successful opening signals; the failed one and the waiting do not.
    QCOMPARE(changes_->count(), 1);
    QVERIFY(pty.write(QByteArray(12, 'a')));
    QTRY_COMPARE(rec_.received(), QByteArray(12, 'a'));
}

// Needs an application object, as the waits and the control's signals about the device depend on a
// running event loop.
QTEST_MAIN(TestMSComm)
#include "test_mscomm.moc"
