/*
 * Exercises the frame reader alone, without a serial line: bytes go in through feed(), with
 * optional marks for damaged ones, and frames come out of next() until it is empty. A table of
 * short streams is run twice, fed whole and byte by byte, and must give the same frames and counts
 * both ways. Further tests cover a long burst that is out of step with its blocks, the number of
 * bytes still needed, clearing, and random corruption from a fixed seed.
 */
#include <random>
#include <vector>

#include <QtTest>

#include "pty.h"
#include "serial/frame_reader.h"

using tarnwick::Frame;
using tarnwick::FrameReader;
using tarnwick::test::frame;

using Readings5 = QList<int>;
using FrameList = QList<Readings5>;

namespace {

using tarnwick::test::bytes;

// Turns a frame into a list, which QCOMPARE can compare and the data tables can hold.
Readings5 toList(const Frame& f) { return {f.readings[0], f.readings[1], f.readings[2], f.readings[3], f.readings[4]}; }

// Marks given as a string beside the stream: 'x' is a byte the line reported bad.
std::vector<bool> marksFrom(const QString& pattern, qsizetype size)
{
    // Starts with all bytes good, so a pattern shorter than the stream leaves the rest unmarked:
    // "....x" on 24 bytes marks byte 4 alone.
    std::vector<bool> marks(std::size_t(size), false);
    for (qsizetype i = 0; i < pattern.size() && i < size; ++i)
        marks[std::size_t(i)] = pattern[i] == QLatin1Char('x');
    return marks;
}

// One feed can complete several frames, so next() is called until it returns nothing.
FrameList drain(FrameReader& reader)
{
    FrameList out;
    while (const auto f = reader.next())
        out.append(toList(*f));
    return out;
}

} // namespace

class TestFrameReader : public QObject {
    Q_OBJECT
private slots:
    void readsStream_data();
    void readsStream();
    // Shares the table, so a new row is tested with both ways of feeding.
    void readsStreamByteByByte_data() { readsStream_data(); }
    void readsStreamByteByByte();
    void noiseAheadOfBurstLosesNoFrame();
    void bytesNeededFollowsHeldStart();
    void clearDropsHeldStart();
    void randomCorruptionCostsOnlyTheFramesItTouches();
};

void TestFrameReader::readsStream_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("marks");
    QTest::addColumn<FrameList>("frames");
    QTest::addColumn<int>("rejected");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<int>("needed"); // bytesNeeded() once everything is read

    const QByteArray a = frame(1, 2, 3, 4, 5);
    const QByteArray b = frame(6, 7, 8, 9, 10);

    // FE opens and FD closes the twelve bytes; between them are five readings, low byte first: 01
    // 01 is 257, 7B 00 is 123, then 2, 0 and 16.
    QTest::newRow("example block") << bytes({0xFE, 0x01, 0x01, 0x7B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFD})
                                   << QString() << FrameList {{257, 123, 2, 0, 16}} << 0 << 0 << 12;
    QTest::newRow("all-ones reading is 65535")
        << bytes({0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFD}) << QString()
        << FrameList {{65535, 0, 0, 1, 0}} << 0 << 0 << 12;
    // No second FE follows in the block, so nothing can be the start of another frame: all twelve
    // bytes go as one rejected stretch, and a full twelve are needed again.
    QTest::newRow("wrong end marker") << bytes({0xFE, 0x01, 0x01, 0x7B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00})
                                      << QString() << FrameList {} << 1 << 12 << 12;
    QTest::newRow("wrong start marker") << bytes(
        {0x00, 0x01, 0x01, 0x7B, 0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0xFD})
                                        << QString() << FrameList {} << 1 << 12 << 12;
    QTest::newRow("two frames") << a + b << QString() << FrameList {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}} << 0 << 0 << 12;
    // Frames are recognised by the markers at both ends, twelve bytes apart, so FE and FD inside
    // readings must not split one.
    QTest::newRow("markers inside readings") << frame(0xFDFE, 0xFEFD, 0xFFFE, 0x00FD, 0xFEFE) << QString()
                                             << FrameList {{0xFDFE, 0xFEFD, 0xFFFE, 0x00FD, 0xFEFE}} << 0 << 0 << 12;
    QTest::newRow("noise byte ahead") << bytes({0x55}) + a << QString() << FrameList {{1, 2, 3, 4, 5}} << 1 << 1 << 12;
    // The FE in the noise looks like a start, but the byte eleven places on is 0A and not FD. The
    // search must then resume just behind that false start, or the real frame that begins two
    // bytes later would be lost.
    QTest::newRow("noise with a start marker between frames")
        << a + bytes({0x00, 0xFE, 0x33}) + b << QString() << FrameList {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}} << 1 << 3
        << 12;
    // The six bytes left of the first frame borrow six from the next while the reader looks for an
    // end marker. Rejecting them must give those six back.
    QTest::newRow("cut-off frame before a good one")
        << bytes({0xFE, 0x01, 0x02, 0x03, 0x04, 0x05}) + b << QString() << FrameList {{6, 7, 8, 9, 10}} << 1 << 6 << 12;
    QTest::newRow("wrong end marker before a good one")
        << a.left(11) + bytes({0x00}) + b << QString() << FrameList {{6, 7, 8, 9, 10}} << 1 << 12 << 12;
    // A good frame between the two noise bytes ends the first stretch, so they count as two.
    QTest::newRow("two separate disturbances") << bytes({0x01}) + a + bytes({0x02}) + b << QString()
                                               << FrameList {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}} << 2 << 2 << 12;
    // Markers are intact here, but one damaged byte makes its whole frame worthless: twelve bytes
    // dropped, and the next frame is kept.
    QTest::newRow("damaged reading byte")
        << a + b << QStringLiteral("....x") << FrameList {{6, 7, 8, 9, 10}} << 1 << 12 << 12;
    QTest::newRow("damaged start marker")
        << a + b << QStringLiteral("x") << FrameList {{6, 7, 8, 9, 10}} << 1 << 12 << 12;
    QTest::newRow("damaged end marker") << a + b << QStringLiteral("...........x") << FrameList {{6, 7, 8, 9, 10}} << 1
                                        << 12 << 12;
    QTest::newRow("damaged byte in the second frame")
        << a + b << QStringLiteral("...................x") << FrameList {{1, 2, 3, 4, 5}} << 1 << 12 << 12;
    // Three of twelve bytes are held as a possible start, so nine are still needed and nothing
    // counts as dropped.
    QTest::newRow("start of a frame held")
        << a + bytes({0xFE, 0x01, 0x02}) << QString() << FrameList {{1, 2, 3, 4, 5}} << 0 << 0 << 9;
    // With a damaged byte in it the start can never become a frame, so it is given up without
    // waiting for the other nine.
    QTest::newRow("damaged byte in a held start is dropped at once")
        << bytes({0xFE, 0x01, 0x02}) << QStringLiteral("..x") << FrameList {} << 1 << 3 << 12;
    QTest::newRow("nothing") << QByteArray() << QString() << FrameList {} << 0 << 0 << 12;
}

void TestFrameReader::readsStream()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, marks);
    QFETCH(FrameList, frames);
    QFETCH(int, rejected);
    QFETCH(int, dropped);
    QFETCH(int, needed);

    FrameReader reader;
    // An empty vector stands for a feed without marks; otherwise there is one mark for each byte.
    reader.feed(stream, marks.isEmpty() ? std::vector<bool> {} : marksFrom(marks, stream.size()));
    QCOMPARE(drain(reader), frames);
    QCOMPARE(int(reader.framesAccepted()), frames.size());
    QCOMPARE(int(reader.rejectedStretches()), rejected);
    QCOMPARE(int(reader.droppedBytes()), dropped);
    QCOMPARE(int(reader.bytesNeeded()), needed);
}

void TestFrameReader::readsStreamByteByByte()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, marks);
    QFETCH(FrameList, frames);
    QFETCH(int, rejected);
    QFETCH(int, dropped);
    QFETCH(int, needed);

    const std::vector<bool> allMarks = marksFrom(marks, stream.size());
    FrameReader reader;
    FrameList got;
    for (qsizetype i = 0; i < stream.size(); ++i) {
        reader.feed(stream.constData() + i, 1, {allMarks[std::size_t(i)]});
        got += drain(reader);
        // A caller that reads as many bytes as are needed would make no progress if this were ever
        // 0.
        QVERIFY(reader.bytesNeeded() >= 1);
    }
    QCOMPARE(got, frames);
    // A stretch spread over many feeds must still count once, as it does when the stream is fed
    // whole.
    QCOMPARE(int(reader.rejectedStretches()), rejected);
    QCOMPARE(int(reader.droppedBytes()), dropped);
    QCOMPARE(int(reader.bytesNeeded()), needed);
}

void TestFrameReader::noiseAheadOfBurstLosesNoFrame()
{
    // 3C is no start marker, so one byte of noise shifts all frames against the blocks. The 12001
    // bytes make 1000 full blocks and one of a single byte, which is the last frame's end marker.
    QByteArray burst = bytes({0x3C});
    for (int i = 0; i < 1000; ++i)
        burst += frame(quint16(i), quint16(i * 7), 0xFEFD, quint16(i % 2), 0xFFFF);

    // In the blocks of twelve the serial control hands out, which start one
    // byte off the frames.
    FrameReader reader;
    FrameList got;
    for (qsizetype at = 0; at < burst.size(); at += 12) {
        reader.feed(burst.mid(at, 12));
        got += drain(reader);
    }
    QCOMPARE(got.size(), 1000);
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(got[i], (Readings5 {i, (i * 7) & 0xFFFF, 0xFEFD, i % 2, 0xFFFF}));
    QCOMPARE(reader.rejectedStretches(), 1u);
    QCOMPARE(reader.droppedBytes(), 1u);
}

void TestFrameReader::bytesNeededFollowsHeldStart()
{
    const QByteArray f = frame(11, 12, 13, 14, 15);
    FrameReader reader;
    QCOMPARE(reader.bytesNeeded(), std::size_t(12));
    for (qsizetype i = 0; i < 11; ++i) {
        reader.feed(f.mid(i, 1));
        QVERIFY(!reader.next());
        // After i + 1 bytes, 12 - (i + 1) are missing: 11 after the first, 1 after the eleventh.
        QCOMPARE(reader.bytesNeeded(), std::size_t(11 - i));
    }
    reader.feed(f.mid(11));
    QCOMPARE(reader.next().has_value(), true);
    QCOMPARE(reader.bytesNeeded(), std::size_t(12));
}

void TestFrameReader::clearDropsHeldStart()
{
    const QByteArray f = frame(1, 1, 1, 1, 1);
    FrameReader reader;
    // Without clear(), these seven bytes and the five fed later would add up to a complete old
    // frame, which would come out ahead of the new one.
    reader.feed(f.left(7));
    QVERIFY(!reader.next());
    reader.clear();
    QCOMPARE(reader.bytesNeeded(), std::size_t(12));
    // The rest of the old frame is not glued to a new one.
    reader.feed(f.mid(7) + frame(2, 2, 2, 2, 2));
    QCOMPARE(drain(reader), (FrameList {{2, 2, 2, 2, 2}}));
}

void TestFrameReader::randomCorruptionCostsOnlyTheFramesItTouches()
{
    // The seed is fixed and the standard defines the generator's sequence, so a failing trial
    // fails again on the next run.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int trialsWithoutPhantoms = 0;
    constexpr int kTrials = 200;

    for (int trial = 0; trial < kTrials; ++trial) {
        QByteArray stream;
        std::vector<bool> marks;
        FrameList untouched;
        const int frames = 50 + pick(100);
        for (int n = 0; n < frames; ++n) {
            Readings5 r;
            r = {pick(65536), pick(65536), pick(65536), pick(65536), pick(65536)};
            // Marker and 0xFF bytes inside readings are common on the real line.
            if (pick(4) == 0)
                r[pick(5)] = QList<int> {0xFEFD, 0xFDFE, 0xFFFF, 0x00FE, 0xFD00}[pick(5)];
            QByteArray f = frame(quint16(r[0]), quint16(r[1]), quint16(r[2]), quint16(r[3]), quint16(r[4]));
            std::vector<bool> m(12, false);
            bool touched = false;
            // Cases 0 to 3 each hit about one frame in ten; the other six in ten go out unchanged.
            switch (pick(10)) {
            case 0: // noise ahead of the frame; the frame itself is whole
                // One to fourteen bytes of noise, at least a third of them start markers on
                // average, to provoke false starts. The frame itself stays untouched and is
                // expected back.
                for (int k = 1 + pick(14); k > 0; --k) {
                    stream.append(char(pick(3) == 0 ? 0xFE : pick(256)));
                    marks.push_back(false);
                }
                break;
            case 1: // a byte damaged on the line
                m[std::size_t(pick(12))] = true;
                touched = true;
                break;
            case 2: // a marker spoilt
                // Gives a value from 20 to 9F, which can be neither marker.
                f[pick(2) == 0 ? 0 : 11] = char(0x20 + pick(0x80));
                touched = true;
                break;
            case 3: // cut short
                f.truncate(1 + pick(11));
                // The marks shrink with the frame; otherwise all later marks would sit on the
                // wrong bytes.
                m.resize(std::size_t(f.size()));
                touched = true;
                break;
            default:
                break;
            }
            stream += f;
            marks.insert(marks.end(), m.begin(), m.end());
            if (!touched)
                untouched.append(r);
        }

        FrameReader reader;
        FrameList got;
        for (qsizetype at = 0; at < stream.size();) {
            // Feeds 1 to 40 bytes at a time, so cuts fall anywhere in a frame. mid() shortens the
            // last chunk, and the position therefore moves on by the chunk's real size.
            const qsizetype len = 1 + pick(40);
            const QByteArray chunk = stream.mid(at, len);
            reader.feed(chunk, std::vector<bool>(marks.begin() + at, marks.begin() + at + chunk.size()));
            got += drain(reader);
            at += chunk.size();
        }

        // Walk what came out against the untouched frames in order. A frame that
        // is not the next untouched one was formed by the corruption itself; each
        // such phantom can swallow at most the one whole frame it overlaps.
        qsizetype matched = 0;
        int phantoms = 0;
        for (const Readings5& r : got) {
            if (matched < untouched.size() && r == untouched[matched])
                ++matched;
            else
                ++phantoms;
        }
        // Matched and phantoms add up to all frames received, so this asks for at least as many as
        // were left untouched. With A, B, C sent and P swallowing A, P, B, C come out: none
        // matched, three phantoms, 3 <= 3 holds. If A vanished without a phantom, B and C would
        // give 3 <= 2, which fails.
        QVERIFY2(untouched.size() - matched <= phantoms,
                 qPrintable(QStringLiteral("trial %1: %2 of %3 intact frames lost, %4 phantoms")
                                .arg(trial)
                                .arg(untouched.size() - matched)
                                .arg(untouched.size())
                                .arg(phantoms)));
        // Without phantoms there is no excuse for a loss, so the output must equal the untouched
        // frames exactly.
        if (phantoms == 0) {
            QCOMPARE(got, untouched);
            ++trialsWithoutPhantoms;
        }
    }
    // With this much corruption about half the trials form a phantom somewhere;
    // the strict form must still have been checked often.
    QVERIFY2(trialsWithoutPhantoms > kTrials / 4, qPrintable(QString::number(trialsWithoutPhantoms)));
}

// The reader needs neither an event loop nor an application object, so the test runs without one.
QTEST_APPLESS_MAIN(TestFrameReader)
#include "test_frame_reader.moc"
