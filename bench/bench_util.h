#pragma once

// Shared pieces of the benchmark programs: a pseudo-terminal that plays the
// instrument, a frame writer that paces frames at a given rate from its own
// thread, statistics, memory figures and the store file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <stdexcept>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "pty.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr double kLineRate = tarnwick::test::kLineFramesPerSecond;

double msBetween(Clock::time_point from, Clock::time_point to);
double secondsSince(Clock::time_point from);

// --name=value and --flag options; anything else is an error.
class Options {
public:
    Options(int argc, char** argv, const QStringList& known);
    bool has(const QString& name) const;
    double number(const QString& name, double fallback) const;
    QString text(const QString& name, const QString& fallback = QString()) const;
    QStringList positional() const { return positional_; }

private:
    std::map<QString, QString> values_;
    QStringList positional_;
};

struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
    double mean = 0;
};
Summary summarize(std::vector<double> values);
QString describe(const Summary& s, const char* unit = "ms");

// Resident memory of this process from /proc/self/status, in MiB.
double residentMiB();
double peakResidentMiB();

// The tests' pseudo-terminal pair; a benchmark cannot go on without one.
struct Pty : tarnwick::test::Pty {
    Pty()
    {
        if (!isValid())
            throw std::runtime_error("cannot open a pseudo-terminal");
    }
};

// Frame number i: readings that vary from frame to frame (0xFF bytes
// included, which the port's parity marking doubles and undoes).
QByteArray frame(std::uint64_t i);
// Frames [first, first + count) back to back.
QByteArray frames(std::uint64_t first, std::uint64_t count);

// Writes frames to a terminal from its own thread. With a rate of 0 the
// frames go as fast as the terminal takes them, in chunks; otherwise frame i
// is written at start + i / rate. The moment each frame's last byte has been
// handed to the terminal is kept.
class FrameWriter {
public:
    FrameWriter(int fd, std::uint64_t count, double rate, std::uint64_t firstNumber = 0);
    ~FrameWriter();
    void start();
    void stop();
    void join();
    bool finished() const { return finished_.load(); }
    std::uint64_t written() const { return written_.load(); }
    Clock::time_point startTime() const { return start_; }
    // Valid for frames below written().
    const std::vector<Clock::time_point>& writeTimes() const { return times_; }
    // Frames that went out later than their slot by more than one frame time.
    std::uint64_t lateFrames() const { return late_; }
    bool failed() const { return failed_.load(); }

private:
    void run();
    bool writeAll(const char* data, std::size_t size);

    int fd_;
    std::uint64_t count_;
    double rate_;
    std::uint64_t first_;
    std::thread thread_;
    std::atomic<bool> stop_ {false};
    std::atomic<bool> finished_ {false};
    std::atomic<bool> failed_ {false};
    std::atomic<std::uint64_t> written_ {0};
    std::uint64_t late_ = 0;
    Clock::time_point start_;
    std::vector<Clock::time_point> times_;
};

// The directory the stores go in: --dir when given (it must be on the disk to
// be measured; a tmpfs makes every sync free), else the system's temp dir.
QString workBase(const Options& options);

// Writes a store file of `rows` rows with the table the program creates, as
// fast as SQLite can (one transaction, no syncs), then puts it in WAL mode.
void populateStore(const QString& path, std::int64_t rows);
// A store file of `rows` rows under base, made once and kept for later runs.
QString templateStore(const QString& base, std::int64_t rows);
// A copy of a store file (the database only; it is checkpointed).
void copyStore(const QString& from, const QString& to);
std::int64_t countRows(const QString& path);

// The program's directory for a run: a fresh directory under base.
QString freshDirectory(const QString& base, const QString& name);

// Prints a heading line and flushes, so progress is visible when piped.
void heading(const QString& text);
void line(const QString& text);

// Sets QT_QPA_PLATFORM=offscreen unless the caller chose a platform, and
// keeps the offscreen platform's chatter out of the figures.
void useOffscreenUnlessSet();

// The machine, for the record.
QString machineLine();

// The loop an operator would write first, in C: each 12-byte frame decoded
// and inserted with one prepared statement in autocommit (a transaction and a
// sync a row), in the store's journal settings. The floor under any program
// that commits every row.
class PerRowCommit {
public:
    explicit PerRowCommit(const QByteArray& path);
    ~PerRowCommit();
    PerRowCommit(const PerRowCommit&) = delete;
    PerRowCommit& operator=(const PerRowCommit&) = delete;

    bool isOpen() const { return insert_ != nullptr; }
    enum class Row {
        Stored,
        NotAFrame,
        Failed
    };
    // The row of one frame, stamped with the local time now; bytes without
    // the frame's start and end marks are left out.
    Row insert(const unsigned char (&frame)[tarnwick::FrameReader::kFrameSize]);
    const char* error() const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

} // namespace bench
