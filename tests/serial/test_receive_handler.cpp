#include <algorithm>
#include <memory>
#include <vector>

#include <termios.h>

#include <QSignalSpy>
#include <QtTest>

#include "serial/mscomm.h"
#include "serial/port_config.h"
#include "pty.h"
#include "record/readings.h"
#include "serial/receive_handler.h"

using tarnwick::MSComm;
using tarnwick::Readings;
using tarnwick::ReceiveHandler;
using tarnwick::test::frame;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

using Row = QList<int>;
using RowList = QList<Row>;
using Writes = QList<QByteArray>;

namespace {

using tarnwick::test::bytes;

// The window's side of the road: the reading slots and a row writer that
// keeps what it was given.
struct Window {
    Readings readings {};
    RowList rows;
    bool otherSlotsTouched = false;

    std::function<void()> saveRecord()
    {
        return [this] {
            rows.append({readings[0], readings[1], readings[2], readings[3], readings[4]});
            otherSlotsTouched = otherSlotsTouched
                || std::any_of(readings.begin() + 5, readings.end(), [](std::int32_t v) { return v != 0; });
        };
    }
};

const QByteArray kSentinel = frame(4242, 1, 2, 3, 4);
const Row kSentinelRow {4242, 1, 2, 3, 4};

} // namespace

class TestReceiveHandler : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void receives_data();
    void receives();
    void otherEventCodeDoesNothing();
    void countersReportDisturbances();
    void byteSpoiltOnTheLineSpoilsItsFrame_data();
    void byteSpoiltOnTheLineSpoilsItsFrame();
    void reopeningDropsHalfFrame();

private:
    std::unique_ptr<Pty> pty_;
    std::unique_ptr<ScopedComPort> com1_;
    std::unique_ptr<MSComm> comm_;
    std::unique_ptr<Window> window_;
    std::unique_ptr<ReceiveHandler> handler_;
};

void TestReceiveHandler::init()
{
    pty_ = std::make_unique<Pty>();
    QVERIFY(pty_->isValid());
    com1_ = std::make_unique<ScopedComPort>(1, pty_->slavePath());
    comm_ = std::make_unique<MSComm>();
    window_ = std::make_unique<Window>();
    handler_ = std::make_unique<ReceiveHandler>(*comm_, window_->readings, window_->saveRecord());
    tarnwick::ConfigurePort(*comm_, 0);
    comm_->setInBufferCount(0);
}

void TestReceiveHandler::cleanup()
{
    handler_.reset();
    comm_.reset();
    window_.reset();
    com1_.reset();
    pty_.reset();
}

void TestReceiveHandler::receives_data()
{
    QTest::addColumn<Writes>("writes"); // each one write on the master side
    QTest::addColumn<RowList>("rows");
    QTest::addColumn<int>("rejected");

    const QByteArray a = frame(100, 200, 300, 0, 500);
    const QByteArray b = frame(101, 201, 301, 1, 501);
    const Row ra {100, 200, 300, 0, 500};
    const Row rb {101, 201, 301, 1, 501};

    QTest::newRow("example block") << Writes {bytes(
        {0xFE, 0x01, 0x01, 0x7B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFD})}
                                   << RowList {{257, 123, 2, 0, 16}} << 0;
    QTest::newRow("reading 0 is 65535, never negative")
        << Writes {bytes({0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFD})}
        << RowList {{65535, 0, 0, 1, 0}} << 0;
    QTest::newRow("wrong end marker") << Writes {bytes(
        {0xFE, 0x01, 0x01, 0x7B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00})}
                                      << RowList {} << 1;
    QTest::newRow("wrong start marker") << Writes {bytes(
        {0x00, 0x01, 0x01, 0x7B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFD})}
                                        << RowList {} << 1;
    QTest::newRow("two frames in a row") << Writes {a, b} << RowList {ra, rb} << 0;
    QTest::newRow("frame split across writes") << Writes {a.left(5), a.mid(5)} << RowList {ra} << 0;
    QTest::newRow("frame split between two 0xFF bytes")
        << Writes {frame(0xFFFF, 0, 0, 0, 0).left(2), frame(0xFFFF, 0, 0, 0, 0).mid(2)}
        << RowList {{0xFFFF, 0, 0, 0, 0}} << 0;
    {
        QByteArray many;
        RowList rows;
        for (int i = 0; i < 50; ++i) {
            many += frame(quint16(i), quint16(i + 1), quint16(i + 2), quint16(i % 3), quint16(i * 100));
            rows.append({i, i + 1, i + 2, i % 3, i * 100});
        }
        QTest::newRow("many frames in one write") << Writes {many} << rows << 0;
    }
    QTest::newRow("noise between frames") << Writes {a + bytes({0x13, 0xFE, 0x00, 0x7A}) + b} << RowList {ra, rb} << 1;
    QTest::newRow("noise between frames, separate writes")
        << Writes {a, bytes({0x13, 0xFE, 0x00, 0x7A}), b} << RowList {ra, rb} << 1;
    // Bytes a terminal in its usual mode would translate, swallow as flow
    // control, or double (0xFF under parity marking).
    QTest::newRow("CR LF 0xFF XON XOFF inside readings")
        << Writes {bytes({0xFE, 0x0D, 0x0A, 0xFF, 0x11, 0x13, 0xFF, 0xFF, 0x0D, 0x11, 0x0A, 0xFD})}
        << RowList {{0x0A0D, 0x11FF, 0xFF13, 0x0DFF, 0x0A11}} << 0;
    QTest::newRow("markers inside readings") << Writes {frame(0xFDFE, 0xFEFD, 0xFDFD, 0xFEFE, 0x03FF)}
                                             << RowList {{0xFDFE, 0xFEFD, 0xFDFD, 0xFEFE, 0x03FF}} << 0;
    {
        QByteArray burst = bytes({0x5A});
        RowList rows;
        for (int i = 0; i < 1000; ++i) {
            burst += frame(quint16(i), 0xFFFF, quint16(1000 - i), quint16(i & 1), 0xFDFE);
            rows.append({i, 0xFFFF, 1000 - i, i & 1, 0xFDFE});
        }
        QTest::newRow("one noise byte ahead of 1000 frames") << Writes {burst} << rows << 1;
    }
}

void TestReceiveHandler::receives()
{
    QFETCH(Writes, writes);
    QFETCH(RowList, rows);
    QFETCH(int, rejected);

    // A good frame written last shows that everything before it was handled,
    // and that a bad stretch does not take the next good frame with it.
    writes.append(kSentinel);
    std::uint64_t sent = 0;
    for (const QByteArray& w : writes) {
        QVERIFY(pty_->write(w));
        sent += std::uint64_t(w.size());
        QTRY_COMPARE(comm_->bytesReceived(), sent);
    }
    rows.append(kSentinelRow);
    QTRY_COMPARE(window_->rows.size(), rows.size());
    QCOMPARE(window_->rows, rows);
    QCOMPARE(int(handler_->framesAccepted()), rows.size());
    QCOMPARE(int(handler_->framesRejected()), rejected);
    QVERIFY(!window_->otherSlotsTouched);
    QCOMPARE(Row({window_->readings[0], window_->readings[1], window_->readings[2], window_->readings[3],
                  window_->readings[4]}),
             kSentinelRow);
    // Back in step: the next event comes with the next whole frame.
    QCOMPARE(comm_->RThreshold(), 12);
    QCOMPARE(comm_->InBufferCount(), 0);
}

void TestReceiveHandler::otherEventCodeDoesNothing()
{
    std::vector<int> events;
    connect(comm_.get(), &MSComm::OnComm, this, [&] { events.push_back(comm_->CommEvent()); });
    QSignalSpy counters(handler_.get(), &ReceiveHandler::countersChanged);

    // With receive events off, a whole frame waits in the buffer when the
    // device goes away: the port-lost event must leave it there.
    comm_->setRThreshold(0);
    QVERIFY(pty_->write(frame(1, 2, 3, 4, 5)));
    QTRY_COMPARE(comm_->InBufferCount(), 12);
    pty_->closeMaster();
    QTRY_VERIFY(std::find(events.begin(), events.end(), int(tarnwick::comEventPortLost)) != events.end());

    QCOMPARE(comm_->InBufferCount(), 12);
    QVERIFY(window_->rows.isEmpty());
    QCOMPARE(handler_->framesAccepted(), 0u);
    QCOMPARE(counters.count(), 0);
    QVERIFY(std::all_of(window_->readings.begin(), window_->readings.end(), [](std::int32_t v) { return v == 0; }));
}

void TestReceiveHandler::countersReportDisturbances()
{
    QSignalSpy counters(handler_.get(), &ReceiveHandler::countersChanged);
    QVERIFY(pty_->write(bytes({0x01, 0x02}) + frame(7, 7, 7, 7, 7)));
    QTRY_COMPARE(window_->rows.size(), 1);
    QCOMPARE(handler_->framesRejected(), 1u);
    QCOMPARE(handler_->bytesDropped(), 2u);
    QVERIFY(counters.count() >= 1);

    const int before = int(counters.count());
    QVERIFY(pty_->write(frame(8, 8, 8, 8, 8)));
    QTRY_COMPARE(window_->rows.size(), 2);
    QCOMPARE(int(counters.count()), before + 1);
    QCOMPARE(handler_->framesAccepted(), 2u);
    QCOMPARE(handler_->framesRejected(), 1u);
}

void TestReceiveHandler::byteSpoiltOnTheLineSpoilsItsFrame_data()
{
    QTest::addColumn<int>("spoilt"); // position in the frame of the byte that came with a line error
    QTest::newRow("start marker") << 0;
    QTest::newRow("zero byte, as a break arrives") << 2;
    QTest::newRow("reading byte") << 5;
    QTest::newRow("end marker") << 11;
}

void TestReceiveHandler::byteSpoiltOnTheLineSpoilsItsFrame()
{
    QFETCH(int, spoilt);
    // A pseudo-terminal has no parity to check, so the test plays the
    // terminal's part: with the terminal's own marking off, what is written
    // arrives as written, and FF 00 X reaches the control exactly as a
    // terminal delivers a byte X received with a parity or framing error.
    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    tio.c_iflag &= ~tcflag_t(PARMRK);
    QCOMPARE(tcsetattr(pty_->slaveFd(), TCSANOW, &tio), 0);

    const QByteArray good = frame(100, 200, 300, 0, 500);
    QVERIFY(!good.contains(char(0xFF)));
    QVERIFY(pty_->write(good.left(spoilt) + bytes({0xFF, 0x00}) + good.mid(spoilt) + kSentinel));
    QTRY_COMPARE(handler_->framesAccepted(), 1u);
    QCOMPARE(window_->rows, RowList {kSentinelRow});
    QCOMPARE(handler_->framesRejected(), 1u);
}

void TestReceiveHandler::reopeningDropsHalfFrame()
{
    // One noise byte and eleven bytes of a frame: the reader keeps the start
    // and asks for the one missing byte.
    QVERIFY(pty_->write(bytes({0x44}) + frame(9, 9, 9, 9, 9).left(11)));
    QTRY_COMPARE(comm_->RThreshold(), 1);
    QCOMPARE(comm_->InBufferCount(), 0);

    // The operator picks the port again; what comes next belongs to no half
    // frame from before.
    tarnwick::ConfigurePort(*comm_, 0);
    QCOMPARE(comm_->RThreshold(), 12);
    QVERIFY(pty_->write(bytes({0xFD}) + frame(3, 3, 3, 3, 3)));
    QTRY_COMPARE(window_->rows.size(), 1);
    QCOMPARE(window_->rows[0], (Row {3, 3, 3, 3, 3}));
}

QTEST_MAIN(TestReceiveHandler)
#include "test_receive_handler.moc"
