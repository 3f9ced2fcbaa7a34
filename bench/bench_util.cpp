/*
 * Gives the benchmarks their command-line parsing, test data, timing summaries and printed output.
 * A frame's bytes follow from its number alone, and populateStore derives its rows by the same
 * formulas, so generated stores resemble what the frames would record. FrameWriter sends such
 * frames from its own thread, either paced or as fast as the descriptor accepts them, and stamps
 * each one before counting it as written. Stores are built once per size, then copied for each
 * benchmark to change. Bad options end the process, while failures in building or copying a store
 * throw.
 */
#include "bench_util.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTextStream>

#include "record_table.h"

namespace bench {

using tarnwick::FrameReader;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Values must be attached with an equals sign: "--rows=5000" stores "5000" under "rows". In
// "--rows 5000" the option gets an empty value and 5000 becomes a positional argument. A repeated
// option keeps its last value.
Options::Options(int argc, char** argv, const QStringList& known)
{
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(QLatin1String("--"))) {
            positional_ << arg;
            continue;
        }
        const qsizetype eq = arg.indexOf(u'=');
        // For "--rows=5000" eq is 6, so four characters from index 2 give "rows". Without an
        // equals sign, -1 takes the rest of the argument.
        const QString name = arg.mid(2, eq < 0 ? -1 : eq - 2);
        if (!known.contains(name) && name != QLatin1String("help")) {
            std::fprintf(stderr, "unknown option --%s; known: --%s\n", qPrintable(name),
                         qPrintable(known.join(QLatin1String(" --"))));
            std::exit(2);
        }
        values_[name] = eq < 0 ? QString() : arg.mid(eq + 1);
    }
    // Tested after the loop, so an unknown option anywhere on the line exits with 2 before help is
    // printed.
    if (has(QStringLiteral("help"))) {
        std::printf("options: --%s\nsee bench/README.md\n", qPrintable(known.join(QLatin1String(" --"))));
        std::exit(0);
    }
}

bool Options::has(const QString& name) const { return values_.count(name) > 0; }

// The fallback applies only when the option is absent. A bare "--rows" holds an empty string,
// which does not parse, and exits with 2.
double Options::number(const QString& name, double fallback) const
{
    const auto it = values_.find(name);
    if (it == values_.end())
        return fallback;
    bool ok = false;
    const double v = it->second.toDouble(&ok);
    if (!ok) {
        std::fprintf(stderr, "--%s needs a number\n", qPrintable(name));
        std::exit(2);
    }
    return v;
}

// An option given without a value returns the empty string, not the fallback.
QString Options::text(const QString& name, const QString& fallback) const
{
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
}

namespace {

// The input must be in ascending order. With 5 values, p = 0.5 gives rank ceil(2.5) = 3, the
// middle one, while p = 0.99 gives rank 5, so small samples report their maximum as p99.
double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    // Nearest rank: the smallest value with at least p of the values at or below it.
    const double rank = std::ceil(p * double(sorted.size()));
    // The clamp keeps the rank between 1 and the size, so p = 0 picks the first value; subtracting
    // 1 turns the rank into an index.
    const std::size_t i = std::size_t(std::clamp(rank, 1.0, double(sorted.size()))) - 1;
    return sorted[i];
}

// Reads one memory field of this process. The kernel gives it in kB, so 20480 becomes 20 MiB. An
// unreadable file or absent key gives 0.
double statusField(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The colon makes the whole key match, not just the beginning of a longer one.
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& l : f.readAll().split('\n')) {
        if (l.startsWith(prefix))
            return l.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

void check(sqlite3* db, int rc, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

} // namespace

// Takes its own copy to sort, so callers keep their samples in measured order; bench_trend still
// reads the first round with all.front() afterwards. With no samples, only the count is set.
Summary summarize(std::vector<double> values)
{
    Summary s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.median = percentile(values, 0.5);
    s.p99 = percentile(values, 0.99);
    s.p999 = percentile(values, 0.999);
    s.max = values.back();
    double sum = 0;
    for (double v : values)
        sum += v;
    s.mean = sum / double(values.size());
    return s;
}

QString describe(const Summary& s, const char* unit)
{
    // One arg() call replaces every occurrence of its marker, so the unit is passed once for all
    // four %5.
    return QStringLiteral("median %1 %5, p99 %2 %5, p99.9 %3 %5, max %4 %5 (n=%6)")
        .arg(s.median, 0, 'f', 2)
        .arg(s.p99, 0, 'f', 2)
        .arg(s.p999, 0, 'f', 2)
        .arg(s.max, 0, 'f', 2)
        .arg(QLatin1String(unit))
        .arg(s.count);
}

double residentMiB() { return statusField("VmRSS"); }

// The peak runs from process start, or from the last reset through /proc/self/clear_refs, as the
// trend benchmarks do.
double peakResidentMiB() { return statusField("VmHWM"); }

// Builds 12 bytes: a start marker, five 16-bit values and an end marker. Frame 70000 carries 4464,
// 31251, 1, 1 and 65167. The first and third values are the low and high halves of the number, so
// frames stay distinct up to 2^32.
QByteArray frame(std::uint64_t i)
{
    const std::uint16_t r[5] = {
        std::uint16_t(i),
        std::uint16_t(i * 7 + 3),
        std::uint16_t(i >> 16),
        std::uint16_t(i % 3 == 0 ? 0 : 1),
        std::uint16_t(0xFFFF - (i & 0x0FFF)),
    };
    QByteArray f;
    f.reserve(qsizetype(FrameReader::kFrameSize));
    f.append(char(FrameReader::kStartMarker));
    for (std::uint16_t v : r) {
        // Low byte first, the order in which PerRowCommit::insert puts the values together again.
        f.append(char(v & 0xFF));
        f.append(char(v >> 8));
    }
    f.append(char(FrameReader::kEndMarker));
    return f;
}

QByteArray frames(std::uint64_t first, std::uint64_t count)
{
    QByteArray all;
    all.reserve(qsizetype(count * FrameReader::kFrameSize));
    for (std::uint64_t i = 0; i < count; ++i)
        all.append(frame(first + i));
    return all;
}

// The time list gets its full size here, so the thread fills entries in place and never
// reallocates. The descriptor is borrowed: neither stop, join nor the destructor closes it.
FrameWriter::FrameWriter(int fd, std::uint64_t count, double rate, std::uint64_t firstNumber)
    : fd_(fd), count_(count), rate_(rate), first_(firstNumber), times_(count)
{
}

// Stopping first keeps join from waiting for all remaining frames. A std::thread destroyed while
// still joinable would terminate the program.
FrameWriter::~FrameWriter()
{
    stop();
    join();
}

void FrameWriter::start()
{
    // Set before the thread exists, because run() computes each frame's slot from it.
    start_ = Clock::now();
    thread_ = std::thread([this] { run(); });
}

void FrameWriter::stop() { stop_ = true; }

void FrameWriter::join()
{
    // Makes a second join do nothing, as when the destructor follows an explicit call.
    if (thread_.joinable())
        thread_.join();
}

// Returns true only once all bytes are written. A stop or an error can leave part of a frame
// already sent.
bool FrameWriter::writeAll(const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        if (stop_)
            return false;
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        // EAGAIN means a non-blocking descriptor is full and EINTR that a signal came in; both
        // lead to another try, and other errors end the run.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            failed_ = true;
            return false;
        }
        // The wait is limited to 50 ms so that stop_ is looked at again even if the reader takes
        // nothing.
        pollfd p {fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

void FrameWriter::run()
{
    if (rate_ <= 0) {
        // As fast as the terminal takes them: chunks of whole frames, each
        // frame stamped when the write that finished it returned.
        constexpr std::uint64_t kChunk = 340;
        std::uint64_t i = 0;
        while (i < count_ && !stop_) {
            // The last chunk may be shorter: 1000 frames go out as 340, 340 and 320.
            const std::uint64_t n = std::min(kChunk, count_ - i);
            const QByteArray chunk = frames(first_ + i, n);
            std::size_t done = 0;
            std::uint64_t stamped = 0;
            while (done < std::size_t(chunk.size()) && !stop_) {
                const ssize_t w = ::write(fd_, chunk.constData() + done, std::size_t(chunk.size()) - done);
                if (w > 0) {
                    done += std::size_t(w);
                    const auto now = Clock::now();
                    // A write may end inside a frame. If 100 bytes are out, 8 frames (96 bytes)
                    // are stamped and the ninth waits for the write that completes it.
                    while (stamped < n && (stamped + 1) * FrameReader::kFrameSize <= done)
                        times_[i + stamped++] = now;
                    // Raised after the stamps, so the times below this count are already filled
                    // in.
                    written_ = i + stamped;
                    continue;
                }
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    failed_ = true;
                    // The break leaves only the inner loop; stop_ is what ends the outer one.
                    stop_ = true;
                    break;
                }
                pollfd p {fd_, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
            i += stamped;
        }
        // Set after a stop or a failure too, so a caller polling finished() does not wait forever.
        finished_ = true;
        return;
    }
    const auto period = std::chrono::duration<double>(1.0 / rate_);
    for (std::uint64_t i = 0; i < count_ && !stop_; ++i) {
        // Slots are counted from the start, not from the previous write, so delays do not add up:
        // at 100 frames/s frame 250 is due at 2.5 s. After a stall the overdue slots are already
        // past and the frames go out back to back until caught up.
        const auto slot = start_ + std::chrono::duration_cast<Clock::duration>(period * double(i));
        std::this_thread::sleep_until(slot);
        const QByteArray f = frame(first_ + i);
        if (!writeAll(f.constData(), std::size_t(f.size())))
            break;
        const auto now = Clock::now();
        times_[i] = now;
        // Late means more than one full period behind the slot: at 100 frames/s, 11 ms counts and
        // 9 ms does not.
        if (now - slot > period)
            ++late_;
        written_ = i + 1;
    }
    finished_ = true;
}

QString workBase(const Options& options)
{
    const QString dir = options.text(QStringLiteral("dir"), QDir::tempPath());
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// Replaces any store at the path. The side files go too, since SQLite would take a leftover -wal
// for the new database's own.
void populateStore(const QString& path, std::int64_t rows)
{
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    sqlite3* db = nullptr;
    const QByteArray name = path.toUtf8();
    if (sqlite3_open(name.constData(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create " + name.toStdString());
    // Trades recovery for speed while filling: with no journal, a failed run cannot be rolled back
    // and the file has to be built again.
    check(db, sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr),
          "pragma");
    tarnwick::test::makeRecordTable(db);
    sqlite3_stmt* insert = nullptr;
    check(db,
          sqlite3_prepare_v2(
              db,
              "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              -1, &insert, nullptr),
          "prepare");
    // One transaction around all the inserts avoids the cost of a commit per row.
    check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    char time[32];
    for (std::int64_t i = 0; i < rows; ++i) {
        // A history of one frame per 7 ms from the start of a day.
        const std::int64_t s = i * 7 / 1000;
        // Row 1,000,000 falls at second 7000 and reads 20240101015640. The day returns to 01 after
        // 28 days, that is after 345,600,000 rows, so times stop ascending beyond that.
        std::snprintf(time, sizeof time, "202401%02d%02d%02d%02d", int(1 + (s / 86400) % 28), int(s / 3600 % 24),
                      int(s / 60 % 60), int(s % 60));
        sqlite3_bind_text(insert, 1, time, 14, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, i & 0xFFFF);
        sqlite3_bind_double(insert, 3, double((i * 7 + 3) & 0xFFFF) / 10.0);
        sqlite3_bind_int64(insert, 4, i >> 16);
        sqlite3_bind_text(insert, 5, i % 3 == 0 ? "PASS" : "FAIL", 4, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 6, 0xFFFF - (i & 0x0FFF));
        check(db, sqlite3_step(insert), "insert");
        sqlite3_reset(insert);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    sqlite3_finalize(insert);
    // Must follow the commit, as the journal mode cannot change to WAL inside a transaction. The
    // mode is stored in the file, so copies of it open in WAL mode as well.
    check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), "wal");
    sqlite3_close(db);
}

QString templateStore(const QString& base, std::int64_t rows)
{
    const QString path = QDir(base).absoluteFilePath(QStringLiteral("tarnwick-bench-template-%1.db").arg(rows));
    // A file that cannot be read counts as -1 rows, so it is rebuilt like one of the wrong size.
    if (QFile::exists(path) && countRows(path) == rows)
        return path;
    const auto t0 = Clock::now();
    populateStore(path, rows);
    line(QStringLiteral("(made a store of %1 rows in %2 s: %3)").arg(rows).arg(secondsSince(t0), 0, 'f', 1).arg(path));
    return path;
}

// The target is removed first because QFile::copy does not overwrite. Only the main file is
// copied, so the source must be closed, with nothing left in a -wal file.
void copyStore(const QString& from, const QString& to)
{
    QFile::remove(to);
    QFile::remove(to + QStringLiteral("-wal"));
    QFile::remove(to + QStringLiteral("-shm"));
    if (!QFile::copy(from, to))
        throw std::runtime_error("cannot copy " + from.toStdString() + " to " + to.toStdString());
    // The copy goes to disk now rather than in the middle of a measurement.
    const int fd = ::open(QFile::encodeName(to).constData(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Returns -1 if the store cannot be opened or queried. The open flags leave out creation, so a
// missing file is an error and not a new empty database.
std::int64_t countRows(const QString& path)
{
    sqlite3* db = nullptr;
    const QByteArray name = path.toUtf8();
    if (sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite normally allocates a handle even when opening fails, so it has to be closed here
        // as well.
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* q = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM data", -1, &q, nullptr) == SQLITE_OK
        && sqlite3_step(q) == SQLITE_ROW)
        n = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
}

// Deletes everything already under that name in base, so the name must belong to the benchmark
// alone.
QString freshDirectory(const QString& base, const QString& name)
{
    QDir dir(base);
    const QString path = dir.absoluteFilePath(name);
    QDir(path).removeRecursively();
    dir.mkpath(name);
    return path;
}

void heading(const QString& text)
{
    std::printf("\n== %s\n", qPrintable(text));
    std::fflush(stdout);
}

// Flushes after each line, so results show up during a long run even when the output goes to a
// pipe or file.
void line(const QString& text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Call before constructing QApplication, which picks its platform plugin from this variable.
void useOffscreenUnlessSet()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        if (message.contains(QLatin1String("propagateSizeHints")) || message.contains(QLatin1String("XDG_RUNTIME_DIR")))
            return;
        std::fprintf(stderr, "%s\n", qPrintable(message));
    });
}

QString machineLine()
{
    utsname u {};
    ::uname(&u);
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on: pinned to 2 of 8, it reports 2.
    const int cores
        = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    const QString load = loadavg.open(QIODevice::ReadOnly) ? QString::fromLatin1(loadavg.readAll().split(' ').value(0))
                                                           : QStringLiteral("?");
    // The multi-argument arg() fills the remaining markers in ascending order, so load comes last
    // as %6 although it is printed second.
    return QStringLiteral("machine: %1 cores (nproc), load average %6, %2 %3, SQLite %4, Qt %5")
        .arg(cores)
        .arg(QString::fromLocal8Bit(u.sysname), QString::fromLocal8Bit(u.release),
             QString::fromLatin1(sqlite3_libversion()), QString::fromLatin1(qVersion()), load);
}

// After a failed open the handle is kept, so that error() can give the reason and the destructor
// can close it.
PerRowCommit::PerRowCommit(const QByteArray& path)
{
    if (sqlite3_open(path.constData(), &db_) != SQLITE_OK)
        return;
    // In WAL mode, FULL makes SQLite sync the log at every commit, so each inserted row pays for
    // its own sync.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    tarnwick::test::makeRecordTable(db_);
    sqlite3_prepare_v2(
        db_, "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        -1, &insert_, nullptr);
}

PerRowCommit::~PerRowCommit()
{
    // The statement goes first, because sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

PerRowCommit::Row PerRowCommit::insert(const unsigned char (&b)[FrameReader::kFrameSize])
{
    if (b[0] != FrameReader::kStartMarker || b[FrameReader::kFrameSize - 1] != FrameReader::kEndMarker)
        return Row::NotAFrame;
    int v[5];
    // Bytes 0x70 and 0x11 give 17 * 256 + 112 = 4464.
    for (int j = 0; j < 5; ++j)
        v[j] = b[2 + 2 * j] * 256 + b[1 + 2 * j];
    char text[16];
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    // The text lives in a local buffer, so SQLite is told to copy it; the literals bound below
    // need no copy.
    sqlite3_bind_text(insert_, 1, text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert_, 2, v[0]);
    sqlite3_bind_double(insert_, 3, v[1] / 10.0);
    sqlite3_bind_int(insert_, 4, v[2]);
    sqlite3_bind_text(insert_, 5, v[3] == 0 ? "PASS" : "FAIL", -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_, 6, v[4]);
    // No transaction is open around the insert, so reaching SQLITE_DONE means the row is
    // committed.
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    // Needed after success and failure alike, since a statement must be reset before it can be
    // bound again.
    sqlite3_reset(insert_);
    return done ? Row::Stored : Row::Failed;
}

const char* PerRowCommit::error() const { return sqlite3_errmsg(db_); }

} // namespace bench
