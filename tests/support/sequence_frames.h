#pragma once

// Frames that carry a sequence number, an instrument that sends them at the
// line's rate, and what a second program sees of the store they went into:
// the fault tests of the station and of the window check by these that every
// frame became one row, in order, once.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include "db/sqlite_db.h"
#include "pty.h"
#include "record/readings.h"
#include "record_table.h"

namespace tarnwick::test {

// The readings of a frame carrying seq: reading 0 its low half, reading 2 its
// high half, reading 4 a check of the low half, so that a row that is not
// exactly one sent frame is told from one that is.
inline Readings sequenceReadings(std::uint32_t seq)
{
    const auto low = std::uint16_t(seq & 0xFFFF);
    return {low, std::uint16_t(seq % 1000), std::uint16_t(seq >> 16), 0, std::uint16_t(low ^ 0x5A5A)};
}

inline QByteArray sequenceFrame(std::uint32_t seq)
{
    const Readings r = sequenceReadings(seq);
    return frame(r[0], r[1], r[2], r[3], r[4]);
}

// The rows of frames first to first + count - 1, as one read hands them to the store.
inline std::vector<Readings> sequenceRead(std::uint32_t first, std::uint32_t count)
{
    std::vector<Readings> read;
    read.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        read.push_back(sequenceReadings(first + i));
    return read;
}

inline QByteArray sequenceFrames(std::uint32_t first, std::uint32_t count)
{
    QByteArray out;
    out.reserve(qsizetype(count) * qsizetype(FrameReader::kFrameSize));
    for (std::uint32_t i = 0; i < count; ++i)
        out += sequenceFrame(first + i);
    return out;
}

// The sequence numbers of the rows of "data" in rowid order; -1 for a row
// that no sequence frame gives.
inline std::vector<std::int64_t> sequenceInStore(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(
        db,
        QStringLiteral("SELECT reading0, reading1, reading2, result, reading4, length(time) FROM data ORDER BY rowid"));
    std::vector<std::int64_t> seqs;
    while (read.step()) {
        const std::int64_t low = read.column(0).toLongLong();
        const std::int64_t seq = low | (read.column(2).toLongLong() << 16);
        const bool whole = read.column(1).toDouble() == double(seq % 1000) / 10.0
            && read.column(3).toString() == QLatin1String("PASS") && read.column(4).toLongLong() == (low ^ 0x5A5A)
            && read.column(5).toLongLong() == 14;
        seqs.push_back(whole ? seq : -1);
    }
    return seqs;
}

// Rows with this number are the frames that find out whether the program
// listens yet; the start-up sequence discards whatever came before it.
inline constexpr std::uint32_t kProbe = 0xFFFFFFFFu;

inline std::vector<std::int64_t> withoutProbes(const std::vector<std::int64_t>& seqs)
{
    std::vector<std::int64_t> out;
    for (std::int64_t s : seqs)
        if (s != std::int64_t(kProbe))
            out.push_back(s);
    return out;
}

// The rows of a store the program may still be making; -1 while it cannot be read.
inline std::int64_t rowsIn(const QString& path)
{
    try {
        return storedRows(path);
    } catch (const sqlite::Error&) {
        return -1;
    }
}

// Empty when the rows are exactly first, first + 1, ...; else where they are not.
inline QString sequenceMismatch(const std::vector<std::int64_t>& seqs, std::int64_t first = 0)
{
    for (std::size_t i = 0; i < seqs.size(); ++i) {
        if (seqs[i] != first + std::int64_t(i))
            return QStringLiteral("row %1 of %2 holds frame %3, expected %4")
                .arg(i)
                .arg(seqs.size())
                .arg(seqs[i])
                .arg(first + std::int64_t(i));
    }
    return {};
}

inline QString integrityCheck(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt check(db, QStringLiteral("PRAGMA integrity_check"));
    QStringList lines;
    while (check.step())
        lines << check.column(0).toString();
    return lines.join(u'\n');
}

// A seed from the environment (TARNWICK_FAULT_SEED) so a failing run can be
// repeated, else a fresh one; the test prints it.
inline std::uint32_t faultSeed()
{
    if (const char* s = std::getenv("TARNWICK_FAULT_SEED"))
        return std::uint32_t(std::strtoul(s, nullptr, 10));
    return std::random_device {}();
}

// Plays the instrument: writes sequence frames to the terminal at a steady
// rate from the event loop the window runs on, so a window that stalls
// stalls it too, and never waits on the terminal itself.
class FrameFeeder : public QObject {
public:
    FrameFeeder(Pty& pty, double framesPerSecond, std::uint32_t firstSeq = 0)
        : pty_(pty), rate_(framesPerSecond), next_(firstSeq)
    {
        connect(&timer_, &QTimer::timeout, this, &FrameFeeder::tick);
        timer_.setInterval(10);
    }
    void start()
    {
        base_ = next_;
        clock_.start();
        timer_.start();
    }
    void stop()
    {
        tick();
        timer_.stop();
    }
    // Frames handed to the terminal whole.
    std::uint32_t sent() const { return std::uint32_t(written_ / FrameReader::kFrameSize); }
    bool drained() const { return outgoing_.isEmpty(); }

private:
    void tick()
    {
        const auto due = base_ + std::uint32_t(double(clock_.nsecsElapsed()) / 1e9 * rate_) + 1;
        if (due > next_) {
            outgoing_ += sequenceFrames(next_, due - next_);
            next_ = due;
        }
        const ssize_t n = ::write(pty_.masterFd(), outgoing_.constData(), size_t(outgoing_.size()));
        if (n > 0) {
            outgoing_.remove(0, n);
            written_ += n;
        }
    }

    Pty& pty_;
    double rate_;
    std::uint32_t next_;
    std::uint32_t base_ = 0;
    std::int64_t written_ = 0;
    QByteArray outgoing_;
    QElapsedTimer clock_;
    QTimer timer_;
};

// How late a 10 ms timer on the window's event loop fires at worst: a window
// that blocks on the store shows up here.
class LoopWatch : public QObject {
public:
    LoopWatch()
    {
        connect(&timer_, &QTimer::timeout, this, [this] { worst_ = std::max(worst_, clock_.restart()); });
        timer_.setInterval(10);
        timer_.setTimerType(Qt::PreciseTimer);
        clock_.start();
        timer_.start();
    }
    qint64 worstGapMs() const { return worst_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 worst_ = 0;
};

// The sequence numbers 0 to count - 1, as a store holding those frames gives them.
inline std::vector<std::int64_t> firstSequence(std::int64_t count)
{
    std::vector<std::int64_t> seqs;
    for (std::int64_t i = 0; i < count; ++i)
        seqs.push_back(i);
    return seqs;
}

// Another program's write transaction: record.db takes no row while it lasts.
struct WriteLock {
    sqlite::Db db;
    explicit WriteLock(const QString& path) : db(sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite))
    {
        db.exec("BEGIN IMMEDIATE");
    }
    void release()
    {
        if (db.isOpen()) {
            db.exec("ROLLBACK");
            db.close();
        }
    }
};

// Stops the instrument and waits for every frame it handed to the terminal
// to be in the store at path. Empty when the store then holds each of them
// once, in order, and is whole; else what is wrong.
inline QString everyFrameStored(FrameFeeder& feeder, const QString& path)
{
    feeder.stop();
    if (!QTest::qWaitFor([&] { return feeder.drained(); }, 30000))
        return QStringLiteral("the terminal took not every frame");
    const auto sent = std::int64_t(feeder.sent());
    if (!QTest::qWaitFor([&] { return rowsIn(path) == sent; }, 30000))
        return QStringLiteral("%1 rows stored of %2 frames sent").arg(rowsIn(path)).arg(sent);
    if (const QString mismatch = sequenceMismatch(sequenceInStore(path)); !mismatch.isEmpty())
        return mismatch;
    if (const QString check = integrityCheck(path); check != QLatin1String("ok"))
        return check;
    return {};
}

// The store at path was replaced while frames arrived: stops the instrument
// and waits for the last frame it sent to be in the new store. Empty when
// the new store holds every frame from its first, *first, to the last,
// once, in order; else what is wrong.
inline QString lastFramesStored(FrameFeeder& feeder, const QString& path, std::int64_t* first)
{
    feeder.stop();
    if (!QTest::qWaitFor([&] { return feeder.drained(); }, 30000))
        return QStringLiteral("the terminal took not every frame");
    const auto last = std::int64_t(feeder.sent()) - 1;
    const auto lastStored = [&] {
        const std::vector<std::int64_t> seqs = rowsIn(path) > 0 ? sequenceInStore(path) : std::vector<std::int64_t>();
        return seqs.empty() ? std::int64_t(-2) : seqs.back();
    };
    if (!QTest::qWaitFor([&] { return lastStored() == last; }, 30000))
        return QStringLiteral("the store's last row holds frame %1, not %2").arg(lastStored()).arg(last);
    const std::vector<std::int64_t> seqs = sequenceInStore(path);
    *first = seqs.front();
    return sequenceMismatch(seqs, *first);
}

// Empty when the store at path holds frames 0 to count - 1, once, in order.
inline QString firstFramesIn(const QString& path, std::int64_t count)
{
    const std::vector<std::int64_t> seqs = sequenceInStore(path);
    if (std::int64_t(seqs.size()) != count)
        return QStringLiteral("%1 rows, not %2").arg(seqs.size()).arg(count);
    return sequenceMismatch(seqs);
}

} // namespace tarnwick::test
