// A noisy line, end to end: random streams of frames with random corruption,
// through the terminal into the station's store. The rows must be exactly
// what the framing rule makes of the stream, and that must be every frame
// the corruption left alone, bar those a frame made of corruption overlaps.

#include <array>
#include <random>

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include "db/sqlite_db.h"
#include "frame_rule.h"
#include "running_station.h"
#include "sequence_frames.h"
#include "serial/frame_receiver.h"
#include "serial/serial_line.h"
#include "station/station.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Readings5 {
    std::array<std::uint16_t, 5> r {};
    bool operator==(const Readings5&) const = default;
};

struct NoisyStream {
    std::vector<std::uint8_t> bytes;
    std::vector<bool> corrupt; // noise, or a byte of a frame that was tampered with
    std::vector<std::size_t> untouched; // offsets of the frames left whole
};

NoisyStream makeNoisyStream(std::mt19937& rng, int frames)
{
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    NoisyStream s;
    auto add = [&](std::uint8_t b, bool corrupt) {
        s.bytes.push_back(b);
        s.corrupt.push_back(corrupt);
    };
    for (int n = 0; n < frames; ++n) {
        std::array<std::uint16_t, 5> r {};
        for (auto& v : r)
            v = std::uint16_t(pick(65536));
        // Marker bytes inside readings are what makes resynchronising hard.
        if (pick(3) == 0)
            r[pick(5)] = std::array<std::uint16_t, 5> {0xFEFD, 0xFDFE, 0x00FE, 0xFD00, 0xFFFF}[pick(5)];
        const QByteArray f = frame(r[0], r[1], r[2], r[3], r[4]);
        std::vector<std::uint8_t> body(f.begin(), f.end());
        bool touched = true;
        switch (pick(12)) {
        case 0: // noise ahead; the frame itself is whole
            for (unsigned k = 1 + pick(14); k > 0; --k)
                add(std::uint8_t(pick(3) == 0       ? FrameReader::kStartMarker
                                     : pick(4) == 0 ? FrameReader::kEndMarker
                                                    : pick(256)),
                    true);
            touched = false;
            break;
        case 1: // a byte changed
            body[pick(12)] ^= std::uint8_t(1 + pick(255));
            break;
        case 2: // a marker spoilt: a byte below both
            body[pick(2) == 0 ? 0 : 11] = std::uint8_t(pick(FrameReader::kEndMarker));
            break;
        case 3: // cut short
            body.resize(1 + pick(11));
            break;
        case 4: // a byte lost
            body.erase(body.begin() + pick(12));
            break;
        case 5: // a byte too many
            body.insert(body.begin() + 1 + pick(11), std::uint8_t(pick(256)));
            break;
        default:
            touched = false;
            break;
        }
        if (!touched)
            s.untouched.push_back(s.bytes.size());
        for (std::uint8_t b : body)
            add(b, touched);
    }
    // Whatever start is still open at the end is settled by bytes that end no
    // frame, and a last whole frame has every byte before it read.
    for (int k = 0; k < 12; ++k)
        add(0, true);
    s.untouched.push_back(s.bytes.size());
    for (char b : frame(1, 2, 3, 4, 5))
        add(std::uint8_t(b), false);
    return s;
}

std::vector<Readings5> rowsInStore(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(db,
                      QStringLiteral("SELECT reading0, reading1, reading2, result, reading4 FROM data ORDER BY rowid"));
    std::vector<Readings5> rows;
    while (read.step()) {
        Readings5 row;
        row.r[0] = std::uint16_t(read.column(0).toInt());
        row.r[1] = std::uint16_t(qRound(read.column(1).toDouble() * 10));
        row.r[2] = std::uint16_t(read.column(2).toInt());
        // The store keeps only the verdict of reading 3.
        row.r[3] = read.column(3).toString() == QLatin1String("PASS") ? 0 : 1;
        row.r[4] = std::uint16_t(read.column(4).toInt());
        rows.push_back(row);
    }
    return rows;
}

Readings5 asStored(const RuleFrame& f)
{
    Readings5 row {f.readings};
    row.r[3] = f.readings[3] == 0 ? 0 : 1;
    return row;
}

} // namespace

class TestNoisyLine : public QObject {
    Q_OBJECT

private slots:
    void everyUntouchedFrameBecomesOneRow_data();
    void everyUntouchedFrameBecomesOneRow();
};

void TestNoisyLine::everyUntouchedFrameBecomesOneRow_data()
{
    QTest::addColumn<std::uint32_t>("seed");
    for (std::uint32_t seed : {1u, 2u, 3u})
        QTest::addRow("seed %u", seed) << seed;
    if (qEnvironmentVariableIsSet("TARNWICK_FAULT_SEED"))
        QTest::addRow("seed %u from the environment", faultSeed()) << faultSeed();
}

void TestNoisyLine::everyUntouchedFrameBecomesOneRow()
{
    QFETCH(std::uint32_t, seed);
    std::mt19937 rng(seed);
    const NoisyStream s = makeNoisyStream(rng, 400);
    const RuleOutcome rule = applyFrameRule(s.bytes.data(), s.bytes.size());

    // What the rule must keep: each untouched frame, unless a frame made of
    // corruption overlaps it, and such a frame must hold a corrupt byte.
    std::vector<bool> isUntouchedStart(s.bytes.size(), false);
    for (std::size_t at : s.untouched)
        isUntouchedStart[at] = true;
    std::vector<bool> underPhantom(s.bytes.size(), false);
    std::vector<bool> taken(s.bytes.size(), false);
    int phantoms = 0;
    for (const RuleFrame& f : rule.frames) {
        taken[f.offset] = true;
        if (isUntouchedStart[f.offset])
            continue;
        ++phantoms;
        bool fromCorruption = false;
        for (std::size_t i = f.offset; i < f.offset + 12; ++i) {
            underPhantom[i] = true;
            fromCorruption = fromCorruption || s.corrupt[i];
        }
        QVERIFY2(fromCorruption,
                 qPrintable(QStringLiteral("a frame at %1 made of untouched bytes only").arg(f.offset)));
    }
    int lost = 0;
    for (std::size_t at : s.untouched) {
        if (taken[at])
            continue;
        ++lost;
        bool overlapped = false;
        for (std::size_t i = at; i < at + 12; ++i)
            overlapped = overlapped || underPhantom[i];
        QVERIFY2(overlapped, qPrintable(QStringLiteral("the untouched frame at %1 gives no row").arg(at)));
    }

    RunningStation run;
    run.start();
    QVERIFY(run.station->serialLine().isOpen());
    // Pieces of random size, each from its own turn of the event loop, so
    // frames arrive split across reads as well as many to a read.
    std::size_t at = 0;
    QTimer writer;
    QObject::connect(&writer, &QTimer::timeout, [&] {
        const std::size_t len = std::min<std::size_t>(1 + rng() % 200, s.bytes.size() - at);
        QVERIFY(run.instrument.write(QByteArray(reinterpret_cast<const char*>(s.bytes.data() + at), qsizetype(len))));
        at += len;
        if (at == s.bytes.size())
            writer.stop();
    });
    writer.start(1);
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(!writer.isActive(), 30000);
    qInfo("written in %lld ms", clock.elapsed());

    const FrameReceiver& receiver = run.station->receiver();
    QTRY_COMPARE_WITH_TIMEOUT(receiver.bytesDropped() + 12 * receiver.framesAccepted(), std::uint64_t(s.bytes.size()),
                              10000);
    qInfo("read in %lld ms", clock.elapsed());
    QCOMPARE(rule.held, std::size_t(0));
    QCOMPARE(receiver.framesAccepted(), std::uint64_t(rule.frames.size()));
    QCOMPARE(receiver.framesRejected(), std::uint64_t(rule.stretches));
    QTRY_COMPARE(storedRows(run.store()), std::int64_t(rule.frames.size()));

    std::vector<Readings5> expected;
    for (const RuleFrame& f : rule.frames)
        expected.push_back(asStored(f));
    const std::vector<Readings5> rows = rowsInStore(run.store());
    QCOMPARE(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        QVERIFY2(rows[i] == expected[i],
                 qPrintable(QStringLiteral("row %1 is not the frame at %2").arg(i).arg(rule.frames[i].offset)));
    // The counts the status line shows.
    QCOMPARE(run.station->status().accepted, std::uint64_t(rule.frames.size()));
    QCOMPARE(run.station->status().rejected, std::uint64_t(rule.stretches));
    QTRY_COMPARE(run.station->status().discardedBytes, std::uint64_t(rule.dropped));
    qInfo("%zu bytes, %zu untouched frames: %zu rows, %d of them made of corruption, %d untouched frames lost under "
          "those",
          s.bytes.size(), s.untouched.size(), rows.size(), phantoms, lost);
}

QTEST_GUILESS_MAIN(TestNoisyLine)
#include "test_noisy_line.moc"
