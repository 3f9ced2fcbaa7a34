#include <algorithm>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "pty.h"
#include "serial/port_config.h"
#include "serial/serial_line.h"

using tarnwick::SerialLine;
using tarnwick::test::Pty;

namespace {

using tarnwick::test::bytes;

// Every byte value once, in an order that puts the ones a cooked terminal
// would eat or change (CR, LF, XON, XOFF, ^C, 0xFF, 0x00) next to each other.
QByteArray allByteValues()
{
    QByteArray out = bytes({0x0D, 0x0A, 0xFF, 0x11, 0x13, 0x03, 0x00, 0xFF, 0xFF, 0x7F, 0x1A, 0x04});
    for (int v = 0; v < 256; ++v)
        out.append(char(v));
    return out;
}

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the line told, in order: the bytes, their marks, and "lost",
// "open" and "closed" where they came.
struct Recorder {
    QByteArray bytes;
    std::vector<bool> marks;
    QStringList events;

    void attach(SerialLine& line)
    {
        QObject::connect(&line, &SerialLine::received, &line, [this](const QByteArray& b, const std::vector<bool>& m) {
            QVERIFY(std::size_t(b.size()) == m.size());
            bytes += b;
            marks.insert(marks.end(), m.begin(), m.end());
            if (events.isEmpty() || events.last() != QLatin1String("bytes"))
                events << QStringLiteral("bytes");
        });
        QObject::connect(&line, &SerialLine::lost, &line, [this] { events << QStringLiteral("lost"); });
        QObject::connect(&line, &SerialLine::openChanged, &line,
                         [this](bool open) { events << (open ? QStringLiteral("open") : QStringLiteral("closed")); });
    }
};

} // namespace

// Each test starts with a line, the instrument's settings and a recorder on
// it, and a pseudo-terminal to open.
class TestSerialLine : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void openingMissingDeviceFailsWithPathAndReason();
    void terminalChecksAndMarksParity();
    void settingsChangedWhileOpenTakeEffect();
    void everyByteValueArrivesUnchanged();
    void spoiltByteIsMarked();
    void burstArrivesWholeWithoutWaitingForMore();
    void neverReentersSlotThatRunsTheEventLoop();
    void discardingDropsKernelBytesToo();
    void drainingEmitsWhatTheKernelHolds();
    void closingDropsWhatWasNotEmittedAndReleasesTheDevice();
    void lostDeviceClosesLineWithoutSpinning();
    void lossWhileASlotRunsTheEventLoopLosesNothing();
    void lostDeviceIsReopenedWhenBack();
    void hungUpTerminalIsNoticedAndReopened();
    void hangUpIsRaisedWithoutQtsErrorReport_data();
    void hangUpIsRaisedWithoutQtsErrorReport();
    void closingStopsReopening();
    void failedOpeningSaysWhy_data();
    void failedOpeningSaysWhy();
    void awaitedDeviceIsOpenedWhenItAppears();

private:
    // The line reaches the terminal through a link, as udev names an adapter.
    QString linkTo(const Pty& pty);
    // Points the link at another terminal, as udev does for a replugged adapter.
    void repointLink(const Pty& to);

    std::unique_ptr<Pty> pty_;
    std::unique_ptr<QTemporaryDir> dir_;
    QString link_;
    std::unique_ptr<SerialLine> line_;
    Recorder rec_;
};

void TestSerialLine::init()
{
    pty_ = std::make_unique<Pty>();
    QVERIFY(pty_->isValid());
    line_ = std::make_unique<SerialLine>();
    line_->setSettings(tarnwick::kInstrumentLine);
    rec_ = Recorder();
    rec_.attach(*line_);
}

void TestSerialLine::cleanup()
{
    line_.reset();
    dir_.reset();
    pty_.reset();
}

QString TestSerialLine::linkTo(const Pty& pty)
{
    dir_ = std::make_unique<QTemporaryDir>();
    link_ = dir_->filePath(QStringLiteral("tarnwick-test-%1").arg(QCoreApplication::applicationPid()));
    if (!QFile::link(pty.slavePath(), link_))
        qFatal("cannot make a link");
    return link_;
}

void TestSerialLine::repointLink(const Pty& to)
{
    QVERIFY(QFile::remove(link_));
    QVERIFY(QFile::link(to.slavePath(), link_));
}

void TestSerialLine::openingMissingDeviceFailsWithPathAndReason()
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("no-such-tty"));
    QVERIFY(!line_->open(missing));
    QVERIFY2(line_->errorString().contains(missing), qPrintable(line_->errorString()));
    QVERIFY2(line_->errorString().size() > missing.size() + 4, qPrintable(line_->errorString()));
    QCOMPARE(line_->openFailure(), tarnwick::OpenFailure::NoDevice);
    QVERIFY(!line_->openFailureReason().isEmpty());
    QVERIFY(!line_->isOpen());
    QVERIFY(!line_->isReopening());
    QVERIFY(rec_.events.isEmpty());
}

void TestSerialLine::terminalChecksAndMarksParity()
{
    QVERIFY(line_->open(pty_->slavePath()));
    QCOMPARE(rec_.events, QStringList {QStringLiteral("open")});

    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    QVERIFY(tio.c_iflag & INPCK);
    QVERIFY(tio.c_iflag & PARMRK);
    QVERIFY(!(tio.c_iflag & IGNPAR));
    QVERIFY(!(tio.c_iflag & ISTRIP));
    QVERIFY(!(tio.c_iflag & (IXON | ICRNL | INLCR | IGNCR)));
    QVERIFY(!(tio.c_lflag & (ICANON | ECHO | ISIG)));
    QCOMPARE(cfgetispeed(&tio), speed_t(B19200));
}

void TestSerialLine::settingsChangedWhileOpenTakeEffect()
{
    QVERIFY(line_->open(pty_->slavePath()));
    tarnwick::LineSettings slower = tarnwick::kInstrumentLine;
    slower.baudRate = 9600;
    QVERIFY(line_->setSettings(slower));
    QCOMPARE(line_->settings(), slower);

    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
    // Qt's setters reset the input flags; marking must survive them.
    QVERIFY(tio.c_iflag & INPCK);
    QVERIFY(tio.c_iflag & PARMRK);
    QVERIFY(!(tio.c_iflag & IGNPAR));
}

void TestSerialLine::everyByteValueArrivesUnchanged()
{
    QVERIFY(line_->open(pty_->slavePath()));
    const QByteArray sent = allByteValues();
    QVERIFY(pty_->write(sent));
    QTRY_COMPARE(rec_.bytes.size(), sent.size());
    QCOMPARE(rec_.bytes.toHex(' '), sent.toHex(' '));
    QCOMPARE(line_->lineErrorCount(), 0u);
    QCOMPARE(line_->bytesReceived(), std::uint64_t(sent.size()));
    QVERIFY(std::none_of(rec_.marks.begin(), rec_.marks.end(), [](bool m) { return m; }));
}

void TestSerialLine::spoiltByteIsMarked()
{
    // A pseudo-terminal has no parity to check, so the test plays the
    // terminal's part: with the terminal's own marking off, FF 00 X reaches
    // the line exactly as a terminal delivers a byte X received with a
    // parity or framing error, and FF FF as a good 0xFF.
    QVERIFY(line_->open(pty_->slavePath()));
    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    tio.c_iflag &= ~tcflag_t(PARMRK);
    QCOMPARE(tcsetattr(pty_->slaveFd(), TCSANOW, &tio), 0);
    QVERIFY(pty_->write(bytes({0x41, 0xFF, 0x00, 0x42, 0xFF, 0xFF, 0xFF, 0x00, 0x00})));
    QTRY_COMPARE(rec_.bytes, bytes({0x41, 0x42, 0xFF, 0x00}));
    QCOMPARE(rec_.marks, (std::vector<bool> {false, true, false, true}));
    QCOMPARE(line_->lineErrorCount(), 2u);
}

void TestSerialLine::burstArrivesWholeWithoutWaitingForMore()
{
    QVERIFY(line_->open(pty_->slavePath()));
    // Five frames' worth and a bit more, in one write: every byte comes out,
    // the tail too, with nothing more sent after it.
    QByteArray sent;
    for (char c = 'a'; c < 'f'; ++c)
        sent += QByteArray(12, c);
    sent += "xyz";
    QVERIFY(pty_->write(sent));
    QTRY_COMPARE(rec_.bytes, sent);
}

void TestSerialLine::neverReentersSlotThatRunsTheEventLoop()
{
    QVERIFY(line_->open(pty_->slavePath()));
    auto* port = line_->findChild<QSerialPort*>();
    QVERIFY(port);
    Pty& pty = *pty_;
    int depth = 0;
    int deepest = 0;
    int calls = 0;
    QByteArray received;
    QObject::connect(line_.get(), &SerialLine::received, this, [&](const QByteArray& b) {
        ++depth;
        deepest = std::max(deepest, depth);
        ++calls;
        received += b;
        if (calls == 1) {
            // A slot that spins the event loop (as a message box does) while
            // more bytes come in must not be called again from within.
            QVERIFY(pty.write(QByteArray(24, 'b')));
            QTRY_COMPARE(port->bytesAvailable(), 24);
        }
        --depth;
    });

    QVERIFY(pty.write(QByteArray(12, 'a')));
    QTRY_COMPARE(received, QByteArray(12, 'a') + QByteArray(24, 'b'));
    QCOMPARE(deepest, 1);
    QVERIFY(calls >= 2);
}

void TestSerialLine::discardingDropsKernelBytesToo()
{
    QVERIFY(line_->open(pty_->slavePath()));
    // Written while the event loop is not running: these wait in the kernel.
    QVERIFY(pty_->write(QByteArray(9, 'k')));
    line_->discardReceived();
    QVERIFY(pty_->write(QByteArray("new")));
    QTRY_COMPARE(rec_.bytes, QByteArray("new"));
    QTest::qWait(100);
    QCOMPARE(rec_.bytes, QByteArray("new"));
}

void TestSerialLine::drainingEmitsWhatTheKernelHolds()
{
    QVERIFY(line_->open(pty_->slavePath()));
    QVERIFY(pty_->write(QByteArray(20, 'd')));
    // No event loop between the write and the drain: the drain alone reads them.
    line_->drainReceived();
    QCOMPARE(rec_.bytes, QByteArray(20, 'd'));
}

void TestSerialLine::closingDropsWhatWasNotEmittedAndReleasesTheDevice()
{
    QVERIFY(line_->open(pty_->slavePath()));
    QVERIFY(pty_->write(QByteArray(5, 'z')));
    line_->close();
    QVERIFY(!line_->isOpen());
    QCOMPARE(rec_.events, (QStringList {QStringLiteral("open"), QStringLiteral("closed")}));
    QTest::qWait(100);
    QCOMPARE(rec_.bytes, QByteArray());

    // The device is released: another program may open it now.
    QSerialPort other(pty_->slavePath());
    QVERIFY2(other.open(QIODevice::ReadOnly), qPrintable(other.errorString()));
}

void TestSerialLine::lostDeviceClosesLineWithoutSpinning()
{
    QVERIFY(line_->open(pty_->slavePath()));
    QVERIFY(pty_->write(QByteArray(5, 'k')));
    QTRY_COMPARE(rec_.bytes, QByteArray(5, 'k'));
    pty_->closeMaster();

    QTRY_VERIFY(!line_->isOpen());
    QTRY_COMPARE(rec_.events,
                 (QStringList {QStringLiteral("open"), QStringLiteral("bytes"), QStringLiteral("lost"),
                               QStringLiteral("closed")}));
    QCOMPARE(rec_.bytes, QByteArray(5, 'k'));
    QVERIFY(line_->isReopening());

    // A dead device: no spinning on its descriptor and no flood of signals.
    // Measured against the time that passed, so a busy machine only makes
    // the share smaller.
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds();
    QTest::qWait(1200);
    const double cpuUsed = cpuSeconds() - cpuBefore;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    QVERIFY2(cpuUsed < elapsed / 2, qPrintable(QStringLiteral("%1 s of CPU in %2 s idle").arg(cpuUsed).arg(elapsed)));
    QCOMPARE(rec_.events.size(), 4);
    QVERIFY(!line_->isOpen());
}

void TestSerialLine::lossWhileASlotRunsTheEventLoopLosesNothing()
{
    QVERIFY(line_->open(pty_->slavePath()));
    auto* port = line_->findChild<QSerialPort*>();
    QVERIFY(port);
    Pty& pty = *pty_;
    int depth = 0;
    int deepest = 0;
    connect(line_.get(), &SerialLine::received, this, [&](const QByteArray& b) {
        ++depth;
        deepest = std::max(deepest, depth);
        if (b.startsWith('a')) {
            // More bytes come in and the device goes while this slot runs
            // the event loop: they wait in Qt's buffer when the loss is seen.
            QVERIFY(pty.write(QByteArray(24, 'b')));
            QTRY_COMPARE(port->bytesAvailable(), 24);
            pty.closeMaster();
            QTRY_VERIFY(!line_->isOpen());
        }
        --depth;
    });
    QVERIFY(pty.write(QByteArray(12, 'a')));
    QTRY_COMPARE(rec_.events,
                 (QStringList {QStringLiteral("open"), QStringLiteral("bytes"), QStringLiteral("lost"),
                               QStringLiteral("closed")}));
    QCOMPARE(rec_.bytes, QByteArray(12, 'a') + QByteArray(24, 'b'));
    QCOMPARE(deepest, 1);
}

void TestSerialLine::lostDeviceIsReopenedWhenBack()
{
    QVERIFY(line_->open(linkTo(*pty_)));
    pty_->closeMaster();
    QTRY_VERIFY(rec_.events.contains(QStringLiteral("lost")));
    QVERIFY(!line_->isOpen());

    Pty second;
    QVERIFY(second.isValid());
    repointLink(second);
    QTRY_VERIFY_WITH_TIMEOUT(line_->isOpen(), 30000);
    QCOMPARE(rec_.events,
             (QStringList {QStringLiteral("open"), QStringLiteral("lost"), QStringLiteral("closed"),
                           QStringLiteral("open")}));
    QVERIFY(!line_->isReopening());

    // And it receives again, with the same settings.
    termios tio {};
    QCOMPARE(tcgetattr(second.slaveFd(), &tio), 0);
    QVERIFY(tio.c_iflag & PARMRK);
    QCOMPARE(cfgetispeed(&tio), speed_t(B19200));
    QVERIFY(second.write(QByteArray(12, 'r')));
    QTRY_COMPARE(rec_.bytes, QByteArray(12, 'r'));
}

void TestSerialLine::hungUpTerminalIsNoticedAndReopened()
{
    // An unplugged adapter leaves a hung-up descriptor that reads as end of
    // file, which Qt does not report at all.
    QVERIFY(line_->open(pty_->slavePath()));
    if (!pty_->hangUp())
        QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
    QTRY_VERIFY(rec_.events.contains(QStringLiteral("lost")));

    // The terminal itself is still there, so it comes back on the next try.
    QTRY_VERIFY_WITH_TIMEOUT(line_->isOpen(), 30000);
    QCOMPARE(rec_.events,
             (QStringList {QStringLiteral("open"), QStringLiteral("lost"), QStringLiteral("closed"),
                           QStringLiteral("open")}));
    QVERIFY(pty_->write(QByteArray(12, 'h')));
    QTRY_COMPARE(rec_.bytes, QByteArray(12, 'h'));
}

void TestSerialLine::hangUpIsRaisedWithoutQtsErrorReport_data()
{
    QTest::addColumn<bool>("hangUp");
    QTest::newRow("other side closed") << false;
    QTest::newRow("terminal hung up") << true;
}

void TestSerialLine::hangUpIsRaisedWithoutQtsErrorReport()
{
    // Whether Qt reports a hung-up terminal depends on its version; the
    // line's own watch must see it alone. Qt's report is cut off here.
    QFETCH(bool, hangUp);
    auto* port = line_->findChild<QSerialPort*>();
    QVERIFY(port);
    QVERIFY(QObject::disconnect(port, &QSerialPort::errorOccurred, line_.get(), nullptr));
    QVERIFY(line_->open(pty_->slavePath()));

    if (!hangUp)
        pty_->closeMaster();
    else if (!pty_->hangUp())
        QSKIP("hanging up a terminal needs CAP_SYS_ADMIN");
    QTRY_COMPARE(rec_.events, (QStringList {QStringLiteral("open"), QStringLiteral("lost"), QStringLiteral("closed")}));
}

void TestSerialLine::closingStopsReopening()
{
    QVERIFY(line_->open(linkTo(*pty_)));
    pty_->closeMaster();
    QTRY_VERIFY(line_->isReopening());

    line_->close();
    QVERIFY(!line_->isReopening());
    Pty second;
    QVERIFY(second.isValid());
    repointLink(second);
    QTest::qWait(1500); // longer than the retry interval
    QVERIFY(!line_->isOpen());
}

void TestSerialLine::failedOpeningSaysWhy_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::addColumn<int>("failure");
    QTest::newRow("no such device") << QStringLiteral("absent") << int(tarnwick::OpenFailure::NoDevice);
    QTest::newRow("dangling link") << QStringLiteral("dangling") << int(tarnwick::OpenFailure::NoDevice);
    QTest::newRow("busy") << QStringLiteral("busy") << int(tarnwick::OpenFailure::Busy);
    QTest::newRow("permission denied") << QStringLiteral("permission") << int(tarnwick::OpenFailure::PermissionDenied);
}

void TestSerialLine::failedOpeningSaysWhy()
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
        QVERIFY2(other.open(QIODevice::ReadOnly), qPrintable(other.errorString()));
        device = dir.filePath(QStringLiteral("usb-instrument"));
        QVERIFY(QFile::link(pty.slavePath(), device));
    }
    // The terminal is root's and mode 600: anyone else is refused, so root
    // tries as nobody.
    const bool asNobody = blocker == QLatin1String("permission") && ::geteuid() == 0;
    if (blocker == QLatin1String("permission") && !asNobody)
        QVERIFY(QFile::setPermissions(device, QFileDevice::WriteOwner));
    if (asNobody)
        QCOMPARE(::seteuid(65534), 0);
    const bool opened = line_->open(device);
    if (asNobody)
        QCOMPARE(::seteuid(0), 0);
    QVERIFY(!opened);
    QCOMPARE(int(line_->openFailure()), failure);
    QVERIFY(!line_->isOpen());
}

void TestSerialLine::awaitedDeviceIsOpenedWhenItAppears()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-instrument"));
    QVERIFY(!line_->open(link));
    line_->awaitDevice();
    QVERIFY(line_->isAwaitingDevice());
    QVERIFY(!line_->isReopening());

    Pty pty;
    QVERIFY(pty.isValid());
    QVERIFY(QFile::link(pty.slavePath(), link));
    QTRY_VERIFY_WITH_TIMEOUT(line_->isOpen(), 30000);
    QVERIFY(!line_->isAwaitingDevice());
    QCOMPARE(line_->openFailure(), tarnwick::OpenFailure::None);
    QCOMPARE(rec_.events, QStringList {QStringLiteral("open")});
    QVERIFY(pty.write(QByteArray(12, 'a')));
    QTRY_COMPARE(rec_.bytes, QByteArray(12, 'a'));
}

QTEST_MAIN(TestSerialLine)
#include "test_serial_line.moc"
