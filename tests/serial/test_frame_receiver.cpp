#include <memory>
#include <vector>

#include <termios.h>

#include <QSignalSpy>
#include <QtTest>

#include "pty.h"
#include "serial/frame_receiver.h"
#include "serial/port_config.h"
#include "serial/serial_line.h"

using tarnwick::Frame;
using tarnwick::FrameReceiver;
using tarnwick::SerialLine;
using tarnwick::test::frame;
using tarnwick::test::Pty;

using Row = QList<int>;
using RowList = QList<Row>;
using Writes = QList<QByteArray>;

namespace {

using tarnwick::test::bytes;

const QByteArray kSentinel = frame(4242, 1, 2, 3, 4);
const Row kSentinelRow {4242, 1, 2, 3, 4};

Row rowOf(const Frame& f) { return {f.readings[0], f.readings[1], f.readings[2], f.readings[3], f.readings[4]}; }

} // namespace

// Each test has the instrument's line open on a pseudo-terminal, a frame
// receiver on it and the rows it emitted.
class TestFrameReceiver : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void receives_data();
    void receives();
    void countersReportDisturbances();
    void byteSpoiltOnTheLineSpoilsItsFrame_data();
    void byteSpoiltOnTheLineSpoilsItsFrame();
    void reopeningDropsHalfFrame();
    void finishingStoresWhatWaitsAndDiscardsAHalfFrame();

private:
    std::unique_ptr<Pty> pty_;
    std::unique_ptr<SerialLine> line_;
    std::unique_ptr<FrameReceiver> receiver_;
    RowList rows_;
};

void TestFrameReceiver::init()
{
    pty_ = std::make_unique<Pty>();
    QVERIFY(pty_->isValid());
    line_ = std::make_unique<SerialLine>();
    receiver_ = std::make_unique<FrameReceiver>(*line_);
    rows_.clear();
    connect(receiver_.get(), &FrameReceiver::framesReceived, this, [this](const std::vector<Frame>& frames) {
        for (const Frame& f : frames)
            rows_.append(rowOf(f));
    });
    line_->setSettings(tarnwick::kInstrumentLine);
    QVERIFY(line_->open(pty_->slavePath()));
}

void TestFrameReceiver::cleanup()
{
    receiver_.reset();
    line_.reset();
    pty_.reset();
}

void TestFrameReceiver::receives_data()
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
    // A resynchronisation leaves the next frame's start held: the frame
    // that ends the burst must come out with nothing sent after it.
    QTest::newRow("last frame of a burst after noise") << Writes {bytes({0x01}) + a} << RowList {ra} << 1;
}

void TestFrameReceiver::receives()
{
    QFETCH(Writes, writes);
    QFETCH(RowList, rows);
    QFETCH(int, rejected);

    // A good frame written last shows that everything before it was handled,
    // and that a bad stretch does not take the next good frame with it.
    writes.append(kSentinel);
    QSignalSpy reads(line_.get(), &SerialLine::received);
    QSignalSpy batches(receiver_.get(), &FrameReceiver::framesReceived);
    std::uint64_t sent = 0;
    for (const QByteArray& w : writes) {
        QVERIFY(pty_->write(w));
        sent += std::uint64_t(w.size());
        QTRY_COMPARE(line_->bytesReceived(), sent);
    }
    rows.append(kSentinelRow);
    QTRY_COMPARE(rows_.size(), rows.size());
    QCOMPARE(rows_, rows);
    QCOMPARE(int(receiver_->framesAccepted()), rows.size());
    QCOMPARE(int(receiver_->framesRejected()), rejected);
    // The frames of one read come as one batch, so that they can be
    // committed together.
    QVERIFY2(batches.count() <= reads.count(),
             qPrintable(QStringLiteral("%1 batches from %2 reads").arg(batches.count()).arg(reads.count())));
}

void TestFrameReceiver::countersReportDisturbances()
{
    QSignalSpy counters(receiver_.get(), &FrameReceiver::countersChanged);
    QVERIFY(pty_->write(bytes({0x01, 0x02}) + frame(7, 7, 7, 7, 7)));
    QTRY_COMPARE(rows_.size(), 1);
    QCOMPARE(receiver_->framesRejected(), 1u);
    QCOMPARE(receiver_->bytesDropped(), 2u);
    QVERIFY(counters.count() >= 1);

    const int before = int(counters.count());
    QVERIFY(pty_->write(frame(8, 8, 8, 8, 8)));
    QTRY_COMPARE(rows_.size(), 2);
    QCOMPARE(int(counters.count()), before + 1);
    QCOMPARE(receiver_->framesAccepted(), 2u);
    QCOMPARE(receiver_->framesRejected(), 1u);

    // Noise that goes on in a later read is the same stretch, but more
    // bytes discarded: told too.
    QVERIFY(pty_->write(bytes({0x03})));
    QTRY_COMPARE(receiver_->bytesDropped(), 3u);
    QTRY_COMPARE(int(counters.count()), before + 2);
    QVERIFY(pty_->write(bytes({0x04, 0x05})));
    QTRY_COMPARE(receiver_->bytesDropped(), 5u);
    QCOMPARE(receiver_->framesRejected(), 2u);
    QTRY_COMPARE(int(counters.count()), before + 3);
}

void TestFrameReceiver::byteSpoiltOnTheLineSpoilsItsFrame_data()
{
    QTest::addColumn<int>("spoilt"); // position in the frame of the byte that came with a line error
    QTest::newRow("start marker") << 0;
    QTest::newRow("zero byte, as a break arrives") << 2;
    QTest::newRow("reading byte") << 5;
    QTest::newRow("end marker") << 11;
}

void TestFrameReceiver::byteSpoiltOnTheLineSpoilsItsFrame()
{
    QFETCH(int, spoilt);
    // A pseudo-terminal has no parity to check, so the test plays the
    // terminal's part: with the terminal's own marking off, what is written
    // arrives as written, and FF 00 X reaches the line exactly as a
    // terminal delivers a byte X received with a parity or framing error.
    termios tio {};
    QCOMPARE(tcgetattr(pty_->slaveFd(), &tio), 0);
    tio.c_iflag &= ~tcflag_t(PARMRK);
    QCOMPARE(tcsetattr(pty_->slaveFd(), TCSANOW, &tio), 0);

    const QByteArray good = frame(100, 200, 300, 0, 500);
    QVERIFY(!good.contains(char(0xFF)));
    QVERIFY(pty_->write(good.left(spoilt) + bytes({0xFF, 0x00}) + good.mid(spoilt) + kSentinel));
    QTRY_COMPARE(receiver_->framesAccepted(), 1u);
    QCOMPARE(rows_, RowList {kSentinelRow});
    QCOMPARE(receiver_->framesRejected(), 1u);
}

void TestFrameReceiver::reopeningDropsHalfFrame()
{
    // One noise byte and eleven bytes of a frame: the reader holds the start.
    QVERIFY(pty_->write(bytes({0x44}) + frame(9, 9, 9, 9, 9).left(11)));
    QTRY_COMPARE(line_->bytesReceived(), 12u);

    // The operator picks the port again; what comes next belongs to no half
    // frame from before.
    QVERIFY(line_->open(pty_->slavePath()));
    QVERIFY(pty_->write(bytes({0xFD}) + frame(3, 3, 3, 3, 3)));
    QTRY_COMPARE(rows_.size(), 1);
    QCOMPARE(rows_[0], (Row {3, 3, 3, 3, 3}));
}

void TestFrameReceiver::finishingStoresWhatWaitsAndDiscardsAHalfFrame()
{
    // Written while the event loop does not run, as at the moment of a quit.
    QVERIFY(pty_->write(frame(1, 1, 1, 1, 1) + frame(2, 2, 2, 2, 2).left(7)));
    QSignalSpy counters(receiver_.get(), &FrameReceiver::countersChanged);
    receiver_->finish();
    QCOMPARE(rows_, RowList {(Row {1, 1, 1, 1, 1})});
    QCOMPARE(receiver_->framesRejected(), 1u);
    QVERIFY(counters.count() >= 1);
}

QTEST_MAIN(TestFrameReceiver)
#include "test_frame_receiver.moc"
