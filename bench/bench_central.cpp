// A line of stations into one PostgreSQL server: N copies of the real program,
// each on its own pseudo-terminal with its own record.db, forwarding to one
// server started by the benchmark. First at ten times the line rate (server
// rows/s, frame -> server row lag), then an outage at line rate and the
// catch-up after it (how long until the backlog is on the server, and the
// frame -> local commit p99 of one station meanwhile). --restore: restores in
// place beside the running line, and how soon every row is back.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <csignal>
#include <sys/resource.h>
#include <termios.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include "bench_util.h"
#include "central_link/central_link.h"
#include "central_link/outbox.h"
#include "db/sqlite_db.h"
#include "pg_cluster.h"
#include "settings_text.h"
#include "store/record_store.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace bench;
using tarnwick::test::PgCluster;

namespace {

// Holds one station for a whole run. main() fills it, points the child process at the slave end of
// the terminal and lets a frame writer per phase feed the master end. What comes out is read in
// two places: rows on the server are matched back to the station by name, and the local commits of
// station 0 are seen through a CommitWatcher on its record.db. Both phases use the same process
// and terminal, so the writers have to run one after the other.
struct Station {
    QString dir;
    QString name;
    // Members are destroyed in reverse order, so the writers go before the terminal whose master
    // descriptor they were given. Keep pty declared above them.
    std::unique_ptr<Pty> pty;
    std::unique_ptr<QProcess> process;
    // The writers of the two phases; frame numbers go on from one to the next.
    std::unique_ptr<FrameWriter> steady;
    std::unique_ptr<FrameWriter> outage;
};

// Tells from outside whether the station has set up its port. Terminal settings belong to the
// terminal and not to a descriptor, so PARMRK set by the child shows up on this process's slave
// descriptor too. A failed tcgetattr counts as not yet.
bool portConfigured(const Pty& pty)
{
    termios tio {};
    return ::tcgetattr(pty.slaveFd(), &tio) == 0 && (tio.c_iflag & PARMRK);
}

// steady_clock to the server's wall clock, both on this machine.
double wallSeconds(Clock::time_point t)
{
    // Both clocks are read together and the age of t is taken off the wall time: a frame written
    // 2.5 s ago gets the present wall time less 2.5 s. This holds only while the wall clock is not
    // stepped between t and this call.
    const auto nowSteady = Clock::now();
    const auto nowWall = std::chrono::system_clock::now();
    return std::chrono::duration<double>(nowWall.time_since_epoch()).count()
        - std::chrono::duration<double>(nowSteady - t).count();
}

// Watches one station's record.db from outside and notes when each frame's
// row is first seen committed.
class CommitWatcher {
public:
    // seen_ gets its full size here and is indexed by frame number. An entry still equal to a
    // default time_point means that the frame's row has not been seen.
    CommitWatcher(const QString& path, std::size_t frames) : path_(path), seen_(frames) { }
    ~CommitWatcher() { stop(); }
    void start()
    {
        // The connection is opened inside the thread and used only there. It is read-only, so the
        // station's record.db has to exist before start() is called.
        thread_ = std::thread([this] {
            tarnwick::sqlite::Db db = tarnwick::sqlite::Db::open(path_, tarnwick::sqlite::Db::Mode::ReadOnly);
            tarnwick::sqlite::Stmt read(
                db, QStringLiteral("SELECT rowid, reading0, reading2 FROM data WHERE rowid > ?1 ORDER BY rowid"));
            // The highest rowid read so far. Each pass asks only for rows above it, so the cost of
            // a poll does not grow with the table.
            std::int64_t last = 0;
            while (!stop_) {
                read.bind(1, last);
                // A read that throws is dropped and tried again on the next pass. Nothing is
                // skipped by that, because last has advanced only over rows already handled.
                try {
                    while (read.step()) {
                        last = read.columnInt64(0);
                        // The frame number is split over two readings, the low 16 bits in reading0
                        // and the rest in reading2: frame 70000 is stored as 4464 and 1, and 4464
                        // + 1 * 65536 gives 70000 again.
                        const auto n = std::uint64_t(read.columnInt64(1)) | (std::uint64_t(read.columnInt64(2)) << 16);
                        // Only the first sighting counts, and numbers past the expected frames are
                        // ignored. The time is that of the sighting, so it includes the wait for
                        // the next poll and errs towards a longer latency.
                        if (n < seen_.size() && seen_[n] == Clock::time_point())
                            seen_[n] = Clock::now();
                    }
                } catch (const std::exception&) {
                }
                // Needed after a throw as well as after the last row: the statement must be reset
                // before it can be bound again, and the next pass then reads a newer state of the
                // database.
                read.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // May be called more than once, since after the first join the thread is no longer joinable.
    // main() calls it before the phase 2 figures are read, and the destructor covers the early
    // returns, where destroying a running std::thread would end the program.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const std::vector<Clock::time_point>& seen() const { return seen_; }

private:
    QString path_;
    std::vector<Clock::time_point> seen_;
    // Written by the thread that calls stop() and read by the polling thread, hence atomic.
    std::atomic<bool> stop_ {false};
    std::thread thread_;
};

// The server of a run, made and started; null (having said why) when it
// cannot be. It syncs as a real one does unless BENCH_NOFSYNC is set.
std::unique_ptr<PgCluster> startServer(int maxConnections = 100)
{
    auto cluster = std::make_unique<PgCluster>(!qEnvironmentVariableIsSet("BENCH_NOFSYNC"));
    cluster->setMaxConnections(maxConnections);
    if (!cluster->init() || !cluster->start()) {
        std::fprintf(stderr, "no server: %s\n", qPrintable(cluster->error()));
        return nullptr;
    }
    return cluster;
}

std::int64_t serverRows(PgCluster& cluster)
{
    // Counts the rows of all stations together, so callers compare it with totals over the whole
    // group.
    return cluster.number(QStringLiteral("SELECT count(*) FROM station_records"));
}

// Waits, serving the thread's events, until done() or the limit; false at the limit.
template <typename Done> bool waitFor(Done done, double limitSeconds)
{
    // done() is tested before the clock, so a condition that already holds succeeds whatever the
    // limit. The limit is looked at only between polls; a slow done(), such as a count on the
    // server, can overrun it.
    const auto start = Clock::now();
    while (!done()) {
        if (secondsSince(start) > limitSeconds)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One station's forwarder in this process with a store of --rows rows: the
// check of a quiet line (what the server spends on it), and the time to find
// and send again --missing rows the server lost, spread over the store.
int lostRows(const Options& options)
{
    const auto rows = std::int64_t(options.number("rows", 1000000));
    const auto missing = std::int64_t(options.number("missing", 50000));
    const QString base = freshDirectory(workBase(options), QStringLiteral("tarnwick-bench-lost"));
    heading(QStringLiteral("lost rows: a store of %1 rows, %2 of them lost by the server; store in %3")
                .arg(rows)
                .arg(missing)
                .arg(base));
    line(machineLine());
    const auto server = startServer();
    if (!server)
        return 1;
    PgCluster& cluster = *server;
    tarnwick::RecordStore records;
    records.open(base);
    auto& db = records.connection();
    tarnwick::central::prepareOutbox(db);
    {
        const auto start = Clock::now();
        db.exec("BEGIN");
        tarnwick::sqlite::Stmt fill(
            db,
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                           "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                           "SELECT '20261224120000', i, 12.3, 7, 'PASS', 16 FROM n"));
        fill.bind(1, rows);
        fill.step();
        db.exec("COMMIT");
        line(QStringLiteral("store filled through the outbox feed in %1 s").arg(secondsSince(start), 0, 'f', 1));
    }
    tarnwick::central::CentralConfig config;
    config.conninfo = cluster.conninfo();
    config.station = QStringLiteral("bench-lost");
    // Checks every 2 s here, so that the station's share can be measured and
    // the lost rows are found without waiting 5 minutes.
    tarnwick::central::ForwarderOptions forwarder;
    forwarder.lostCheck = std::chrono::seconds(2);
    tarnwick::central::CentralLink link(config, db, tarnwick::storePath(base), forwarder);
    const QString count = QStringLiteral("SELECT count(*) FROM station_records");
    auto upToDate = [&] {
        return link.status().state == tarnwick::central::ServerState::UpToDate && link.status().lost == 0
            && cluster.number(count) == rows;
    };
    {
        const auto start = Clock::now();
        if (!waitFor(upToDate, 900)) {
            std::fprintf(stderr, "the store did not reach the server\n");
            return 1;
        }
        line(QStringLiteral("store forwarded in %1 s").arg(secondsSince(start), 0, 'f', 1));
    }
    // What the server does for each station's check: one count over the store's key.
    const QString store = tarnwick::central::storeIdentity(db);
    std::vector<double> checks;
    for (int i = 0; i < 21; ++i) {
        const auto start = Clock::now();
        cluster.query(QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'bench-lost' AND store = "
                                     "'%1' AND seq BETWEEN 1 AND %2")
                          .arg(store)
                          .arg(rows));
        checks.push_back(secondsSince(start) * 1000);
    }
    const Summary check = summarize(checks);
    line(QStringLiteral("RESULT check of a quiet line, server time per check (%1 rows): %2")
             .arg(rows)
             .arg(describe(check)));
    line(QStringLiteral("RESULT 20 stations checking every 5 min: %1 % of one server core")
             .arg(20 * check.median / 1000 / 300 * 100, 0, 'f', 3));
    {
        // The station's side of a check, many times over a quiet line.
        rusage before {}, after {};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        waitFor([&] { return secondsSince(start) > 10; }, 20);
        ::getrusage(RUSAGE_SELF, &after);
        auto cpu = [](const rusage& r) {
            return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec)
                + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        };
        line(QStringLiteral("RESULT station CPU on a quiet line (idle polling, a check every 2 s): %1 % of a core")
                 .arg((cpu(after) - cpu(before)) / 10 * 100, 0, 'f', 2));
    }
    const std::int64_t every = std::max<std::int64_t>(1, rows / std::max<std::int64_t>(1, missing));
    bool ok = false;
    cluster.query(QStringLiteral("DELETE FROM station_records WHERE seq % %1 = 0").arg(every), &ok);
    const std::int64_t lost = rows - cluster.number(count);
    const auto start = Clock::now();
    if (!waitFor([&] { return link.status().lost > 0 || cluster.number(count) == rows; }, 120)
        || !waitFor(upToDate, 900)) {
        std::fprintf(stderr, "the lost rows did not reach the server again: %s, %lld rows there\n",
                     qPrintable(tarnwick::central::centralStatusText(link.status())),
                     static_cast<long long>(cluster.number(count)));
        return 1;
    }
    line(QStringLiteral(
             "RESULT %1 lost rows of %2 found and sent again in %3 s (from the loss; the next check comes within 2 s)")
             .arg(lost)
             .arg(rows)
             .arg(secondsSince(start), 0, 'f', 2));
    line(QStringLiteral("rows on the server at the end: %1, distinct seqs %2")
             .arg(cluster.number(count))
             .arg(cluster.number(QStringLiteral("SELECT count(DISTINCT seq) FROM station_records"))));
    return 0;
}

// Starts one copy of the program a station on its own pseudo-terminal,
// forwarding to cluster; false (having said why) when one does not open its port.
bool startStations(std::vector<Station>& group, const QString& base, PgCluster& cluster)
{
    for (std::size_t i = 0; i < group.size(); ++i) {
        Station& s = group[i];
        s.name = QStringLiteral("bench-%1").arg(int(i), 2, 10, QLatin1Char('0'));
        s.dir = QDir(base).filePath(s.name);
        QDir().mkpath(s.dir);
        QFile::copy(QStringLiteral(TARNWICK_EXECUTABLE), QDir(s.dir).filePath(QStringLiteral("tarnwick")));
        tarnwick::test::writeSettings(s.dir, tarnwick::test::centralSettings(cluster.conninfo(), s.name));
        s.pty = std::make_unique<Pty>();
        s.process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARNWICK_COM1"), s.pty->slavePath());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("TARNWICK_CENTRAL"));
        s.process->setProcessEnvironment(env);
        s.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s.process->start(QDir(s.dir).filePath(QStringLiteral("tarnwick")), {});
    }
    const auto startup = Clock::now();
    for (Station& s : group) {
        while (!portConfigured(*s.pty) && secondsSince(startup) < 60)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!portConfigured(*s.pty)) {
            std::fprintf(stderr, "%s did not open its port\n", qPrintable(s.name));
            return false;
        }
    }
    return true;
}

void stopStations(std::vector<Station>& group)
{
    for (Station& s : group) {
        s.process->terminate();
        if (!s.process->waitForFinished(10000))
            s.process->kill();
    }
}

// Restores in place while the line runs at its rate: the table emptied
// (TRUNCATE), then emptied and an older data-only dump put back in the same
// transaction, each beside the stations' open sessions. Measured from the
// end of each until the server holds every frame the stations had sent by
// then, and whether any is there twice.
int restoreInPlace(const Options& options)
{
    const int stations = int(options.number("stations", 50));
    const double settle = options.number("seconds", 20);
    const double limit = options.number("catchup-limit", 300);
    const QString base = freshDirectory(workBase(options), QStringLiteral("tarnwick-bench-restore"));
    heading(QStringLiteral("restores in place: %1 stations at line rate, %2 s between steps; stores in %3")
                .arg(stations)
                .arg(settle)
                .arg(base));
    line(machineLine());
    // Each station's session, the benchmark's own and psql's, and the
    // superuser's reserve.
    const auto server = startServer(std::max(100, stations + 20));
    if (!server)
        return 1;
    PgCluster& cluster = *server;
    std::vector<Station> group(static_cast<std::size_t>(stations));
    if (!startStations(group, base, cluster))
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (Station& s : group) {
        s.steady = std::make_unique<FrameWriter>(s.pty->masterFd(), std::uint64_t(kLineRate * 3600), kLineRate, 0);
        s.steady->start();
    }
    auto pause = [](double seconds) {
        const auto start = Clock::now();
        while (secondsSince(start) < seconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    // Every frame each station had sent when asked, against the server's
    // rows of those frames (a frame's number is in readings 0 and 2).
    auto sentBy = [&] {
        QStringList values;
        std::int64_t total = 0;
        for (const Station& s : group) {
            values << QStringLiteral("('%1', %2)").arg(s.name).arg(s.steady->written());
            total += std::int64_t(s.steady->written());
        }
        return std::pair {values.join(u','), total};
    };
    auto heldOf = [&](const QString& values) {
        return cluster.number(QStringLiteral("SELECT count(*) FROM station_records r JOIN (VALUES %1) w(station, "
                                             "sent) USING (station) WHERE (r.reading0 | (r.reading2 << 16)) < w.sent")
                                  .arg(values));
    };
    pause(settle);
    const QString dump = QDir(cluster.path()).filePath(QStringLiteral("older.sql"));
    if (!cluster.tool(QStringLiteral("pg_dump"),
                      {QStringLiteral("--data-only"), QStringLiteral("--table=station_records"), QStringLiteral("-f"),
                       dump, QStringLiteral("postgres")})) {
        std::fprintf(stderr, "pg_dump: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    const std::int64_t dumped = cluster.number(QStringLiteral("SELECT count(*) FROM station_records"));
    struct Step {
        QString name;
        QStringList args;
    };
    const std::vector<Step> steps {
        {QStringLiteral("TRUNCATE station_records"),
         {QStringLiteral("-c"), QStringLiteral("TRUNCATE station_records")}},
        {QStringLiteral("TRUNCATE and a data-only restore of a dump %1 s older (%2 rows), one transaction")
             .arg(settle)
             .arg(dumped),
         {QStringLiteral("--single-transaction"), QStringLiteral("-c"), QStringLiteral("TRUNCATE station_records"),
          QStringLiteral("-f"), dump}},
    };
    bool allOk = true;
    for (const Step& step : steps) {
        pause(settle);
        if (!cluster.tool(QStringLiteral("psql"),
                          QStringList {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                                       QStringLiteral("ON_ERROR_STOP=1")}
                              + step.args + QStringList {QStringLiteral("postgres")})) {
            std::fprintf(stderr, "psql: %s\n", qPrintable(cluster.error()));
            return 1;
        }
        const auto end = Clock::now();
        const auto [values, sent] = sentBy();
        const std::int64_t after = cluster.number(QStringLiteral("SELECT count(*) FROM station_records"));
        double whole = -1;
        while (secondsSince(end) < limit) {
            if (heldOf(values) >= sent) {
                whole = secondsSince(end);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Both from one look, while rows go on arriving.
        const auto look = cluster.query(
            QStringLiteral("SELECT count(*), count(DISTINCT (station, reading0, reading2)) FROM station_records"));
        const QStringList counted = look.empty() ? QStringList() : look.front();
        const std::int64_t rows = counted.value(0).toLongLong();
        const std::int64_t distinct = counted.value(1).toLongLong();
        allOk = allOk && whole >= 0 && rows == distinct;
        line(QStringLiteral("RESULT %1 at %2 stations: %3 rows missing after it; every row sent before it back on "
                            "the server %4 (target < 30 s); %5 rows, %6 twice")
                 .arg(step.name)
                 .arg(stations)
                 .arg(sent - after)
                 .arg(whole < 0 ? QStringLiteral("not within %1 s").arg(limit)
                                : QStringLiteral("after %1 s").arg(whole, 0, 'f', 2))
                 .arg(rows)
                 .arg(rows - distinct));
    }
    for (Station& s : group)
        s.steady->stop();
    for (Station& s : group)
        s.steady->join();
    stopStations(group);
    return allOk ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options(
        argc, argv,
        {"stations", "multiple", "seconds", "outage", "dir", "catchup-limit", "lost", "rows", "missing", "restore"});
    QCoreApplication app(argc, argv);
    if (options.has("lost"))
        return lostRows(options);
    if (options.has("restore"))
        return restoreInPlace(options);
    const int stations = int(options.number("stations", 20));
    const double multiple = options.number("multiple", 10);
    const double steadySeconds = options.number("seconds", 20);
    const double outageSeconds = options.number("outage", 300);
    const double catchupLimit = options.number("catchup-limit", 120);
    const double fastRate = kLineRate * multiple;
    const QString base = freshDirectory(workBase(options), QStringLiteral("tarnwick-bench-central"));

    heading(
        QStringLiteral("central: %1 stations at %2x line rate for %3 s, then a %4 s outage at line rate; stores in %5")
            .arg(stations)
            .arg(multiple)
            .arg(steadySeconds)
            .arg(outageSeconds)
            .arg(base));
    line(machineLine());

    const auto server = startServer();
    if (!server)
        return 1;
    PgCluster& cluster = *server;
    line(QStringLiteral("server: PostgreSQL %1 in %2, fsync on")
             .arg(cluster.query(QStringLiteral("SHOW server_version")).at(0).at(0), cluster.path()));

    std::vector<Station> group(static_cast<std::size_t>(stations));
    if (!startStations(group, base, cluster))
        return 1;
    // Every forwarder connected, the table made: the line is running.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // Phase 1: every station at the fast rate, the server up.
    const auto steadyFrames = std::uint64_t(fastRate * steadySeconds);
    const auto outageFrames = std::uint64_t(kLineRate * (outageSeconds + catchupLimit + 10));
    CommitWatcher watcher(tarnwick::storePath(group[0].dir), steadyFrames + outageFrames);
    watcher.start();
    heading(QStringLiteral("phase 1: %1 frames a station at %2 frames/s").arg(steadyFrames).arg(fastRate, 0, 'f', 1));
    for (Station& s : group) {
        s.steady = std::make_unique<FrameWriter>(s.pty->masterFd(), steadyFrames, fastRate, 0);
        s.steady->start();
    }
    for (Station& s : group)
        s.steady->join();
    const std::int64_t phase1Total = std::int64_t(steadyFrames) * stations;
    const auto drainStart = Clock::now();
    std::int64_t onServer = 0;
    while ((onServer = serverRows(cluster)) < phase1Total && secondsSince(drainStart) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line(QStringLiteral("rows on the server: %1 of %2 frames sent (%3 s after the last frame)")
             .arg(onServer)
             .arg(phase1Total)
             .arg(secondsSince(drainStart), 0, 'f', 2));

    // Lag of every frame: its last byte handed to the terminal, to the
    // server's received_at (the start of the transaction that stored it).
    std::vector<double> lags;
    std::vector<double> worstByTime; // the longest lag of frames sent in each 2 s
    std::map<QString, std::vector<double>> byStation;
    double firstReceived = 1e300;
    double lastReceived = 0;
    {
        std::map<QString, const Station*> byName;
        for (const Station& s : group)
            byName[s.name] = &s;
        bool ok = false;
        const auto rows = cluster.query(
            QStringLiteral("SELECT station, reading0, reading2, extract(epoch FROM received_at) FROM station_records"),
            &ok);
        for (const QStringList& r : rows) {
            const Station* s = byName[r.at(0)];
            const auto n = std::uint64_t(r.at(1).toLongLong()) | (std::uint64_t(r.at(2).toLongLong()) << 16);
            if (!s || n >= s->steady->written())
                continue;
            const double received = r.at(3).toDouble();
            firstReceived = std::min(firstReceived, received);
            lastReceived = std::max(lastReceived, received);
            const double sent = wallSeconds(s->steady->writeTimes()[n]);
            lags.push_back((received - sent) * 1000.0);
            byStation[s->name].push_back(lags.back());
            const auto bucket = std::size_t(std::max(0.0, sent - wallSeconds(s->steady->startTime())) / 2.0);
            if (bucket >= worstByTime.size())
                worstByTime.resize(bucket + 1, 0);
            worstByTime[bucket] = std::max(worstByTime[bucket], lags.back());
        }
    }
    const Summary lag = summarize(lags);
    QStringList worst;
    for (double w : worstByTime)
        worst << QString::number(w, 'f', 0);
    line(QStringLiteral("longest frame -> server row of the frames sent in each 2 s, ms: %1").arg(worst.join(u' ')));
    QStringList perStation;
    for (auto& [name, values] : byStation)
        perStation << QString::number(summarize(values).p99, 'f', 0);
    line(QStringLiteral("frame -> server row p99 of each station, ms: %1").arg(perStation.join(u' ')));
    const double serverRate = lastReceived > firstReceived ? double(lags.size()) / (lastReceived - firstReceived) : 0;
    std::vector<double> localSteady;
    for (std::uint64_t n = 0; n < group[0].steady->written(); ++n)
        if (watcher.seen()[n] != Clock::time_point())
            localSteady.push_back(msBetween(group[0].steady->writeTimes()[n], watcher.seen()[n]));
    const Summary local1 = summarize(localSteady);

    // Phase 2: the server goes away while frames arrive at line rate, comes
    // back, and the backlog drains while they go on arriving.
    heading(QStringLiteral("phase 2: server stopped for %1 s, frames at line rate").arg(outageSeconds));
    for (Station& s : group) {
        s.outage = std::make_unique<FrameWriter>(s.pty->masterFd(), outageFrames, kLineRate, steadyFrames);
        s.outage->start();
    }
    cluster.stop(QStringLiteral("fast"));
    const auto outageStart = Clock::now();
    while (secondsSince(outageStart) < outageSeconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!cluster.start()) {
        std::fprintf(stderr, "the server did not start again: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    const auto back = Clock::now();
    const std::uint64_t outageTo = steadyFrames + group[0].outage->written();
    std::int64_t backlogTarget = phase1Total;
    for (const Station& s : group)
        backlogTarget += std::int64_t(s.outage->written());
    const std::uint64_t watchFrom = steadyFrames + group[0].outage->written();
    double catchup = -1;
    while (secondsSince(back) < catchupLimit) {
        if (serverRows(cluster) >= backlogTarget) {
            catchup = secondsSince(back);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto caughtUp = Clock::now();
    const std::uint64_t watchTo = steadyFrames + group[0].outage->written();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (Station& s : group)
        s.outage->stop();
    for (Station& s : group)
        s.outage->join();
    watcher.stop();
    std::vector<double> localCatchup;
    for (std::uint64_t n = watchFrom; n < watchTo; ++n)
        if (watcher.seen()[n] != Clock::time_point())
            localCatchup.push_back(msBetween(group[0].outage->writeTimes()[n - steadyFrames], watcher.seen()[n]));
    const Summary local2 = summarize(localCatchup);
    // The same station while the server was away: what the machine gives
    // the local commit at line rate with nothing being forwarded.
    std::vector<double> localOutage;
    for (std::uint64_t n = steadyFrames + std::uint64_t(kLineRate * 2); n < outageTo; ++n)
        if (watcher.seen()[n] != Clock::time_point())
            localOutage.push_back(msBetween(group[0].outage->writeTimes()[n - steadyFrames], watcher.seen()[n]));
    const Summary local3 = summarize(localOutage);
    (void)caughtUp;

    stopStations(group);

    heading(QStringLiteral("results"));
    line(QStringLiteral("RESULT server rows/s at %1 stations x %2 frames/s: %3 (offered %4)")
             .arg(stations)
             .arg(fastRate, 0, 'f', 1)
             .arg(serverRate, 0, 'f', 0)
             .arg(fastRate * stations, 0, 'f', 0));
    line(QStringLiteral("RESULT frame -> server row: %1 (target p99 < 1000 ms)").arg(describe(lag)));
    line(QStringLiteral("frame -> local commit at %1 frames/s, station 0: %2")
             .arg(fastRate, 0, 'f', 1)
             .arg(describe(local1)));
    line(QStringLiteral("RESULT catch-up after a %1 s outage (%2 rows waiting): %3 (target < 30 s)")
             .arg(outageSeconds)
             .arg(backlogTarget - phase1Total)
             .arg(catchup < 0 ? QStringLiteral("not within %1 s").arg(catchupLimit)
                              : QStringLiteral("%1 s").arg(catchup, 0, 'f', 2)));
    line(QStringLiteral("RESULT frame -> local commit during catch-up, station 0 (%1 frames): %2 (target p99 < 20 ms)")
             .arg(localCatchup.size())
             .arg(describe(local2)));
    line(QStringLiteral("frame -> local commit during the outage, station 0, nothing forwarded: %1")
             .arg(describe(local3)));
    line(QStringLiteral("rows on the server at the end: %1").arg(serverRows(cluster)));
    return 0;
}
