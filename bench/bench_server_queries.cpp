// The line engineer's questions on a server that holds a month of a line:
// 2.0M rows of 20 stations over 30 days (or --stations over --days) in a
// server of the benchmark's own (fsync on), the shipped schema applied with
// psql as the owner applies it. Each question is timed warm, first with the
// primary key as the only index, then after the owner's run of
// sql/server_schema.sql has built the indexes CONCURRENTLY on the full
// table, and the hourly yield once more over a year of counts; also what the
// indexes and the counts' trigger cost the stations' batches, and what the
// stations' health upserts cost the server.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include "bench_util.h"
#include "pg_cluster.h"

#ifndef TARNWICK_SERVER_SCHEMA
#error "TARNWICK_SERVER_SCHEMA must name sql/server_schema.sql"
#endif
#ifndef TARNWICK_REBUILD_COUNTS
#error "TARNWICK_REBUILD_COUNTS must name sql/rebuild_counts.sql"
#endif

using namespace bench;
using tarnwick::test::PgCluster;

namespace {

// --stations and --days.
int kStations = 20;
double kDays = 30;

[[noreturn]] void fail(const QString& why)
{
    std::fprintf(stderr, "bench_server_queries: %s\n", qPrintable(why));
    std::exit(1);
}

class Connection {
public:
    explicit Connection(const QString& conninfo) : conn_(PQconnectdb(conninfo.toUtf8().constData()))
    {
        if (PQstatus(conn_) != CONNECTION_OK)
            fail(QString::fromUtf8(PQerrorMessage(conn_)));
    }
    ~Connection() { PQfinish(conn_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One statement, its values bound; the rows of its result, as text.
    std::vector<QStringList> exec(const QByteArray& sql, const std::vector<QByteArray>& values = {})
    {
        std::vector<const char*> pointers;
        for (const QByteArray& v : values)
            pointers.push_back(v.constData());
        PGresult* r
            = PQexecParams(conn_, sql.constData(), int(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0);
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            fail(QString::fromUtf8(sql) + QStringLiteral(": ") + QString::fromUtf8(PQresultErrorMessage(r)));
        std::vector<QStringList> rows;
        for (int i = 0; i < PQntuples(r); ++i) {
            QStringList row;
            for (int c = 0; c < PQnfields(r); ++c)
                row << QString::fromUtf8(PQgetvalue(r, i, c));
            rows.push_back(row);
        }
        PQclear(r);
        return rows;
    }

    // sql ends in COPY ... FROM STDIN; data in COPY's text format.
    void copy(const QByteArray& sql, const QByteArray& data)
    {
        PGresult* r = PQexec(conn_, sql.constData());
        if (PQresultStatus(r) != PGRES_COPY_IN)
            fail(QString::fromUtf8(PQresultErrorMessage(r)));
        PQclear(r);
        constexpr qsizetype chunk = 1 << 20;
        for (qsizetype at = 0; at < data.size(); at += chunk)
            if (PQputCopyData(conn_, data.constData() + at, int(std::min(chunk, data.size() - at))) != 1)
                fail(QString::fromUtf8(PQerrorMessage(conn_)));
        if (PQputCopyEnd(conn_, nullptr) != 1)
            fail(QString::fromUtf8(PQerrorMessage(conn_)));
        while ((r = PQgetResult(conn_))) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK)
                fail(QString::fromUtf8(PQresultErrorMessage(r)));
            PQclear(r);
        }
    }

private:
    PGconn* conn_;
};

QByteArray stationName(int i) { return "press-" + QByteArray::number(i).rightJustified(2, '0'); }
QByteArray storeOf(int i) { return "00000000-0000-4000-8000-" + QByteArray::number(i).rightJustified(12, '0'); }

// Rows [first, first + count) of the line, in the order the line makes
// them: the stations take turns, one record each every spacing seconds,
// the last of all `total` rows at end (seconds since the epoch, the
// server's local time read as UTC). About one in 33 fails.
QByteArray lineRows(std::int64_t first, std::int64_t count, std::int64_t total, double end)
{
    const double spacing = kDays * 86400.0 * kStations / double(total);
    QByteArray out;
    out.reserve(count * 120);
    char buffer[256];
    for (std::int64_t g = first; g < first + count; ++g) {
        const int station = int(g % kStations);
        const std::int64_t seq = g / kStations + 1;
        const double at = end - double(total - 1 - g) * spacing / kStations;
        const std::time_t seconds = std::time_t(at);
        const int millis = int((at - double(seconds)) * 1000);
        std::tm tm {};
        ::gmtime_r(&seconds, &tm);
        char time[32];
        char text[32];
        std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S", &tm);
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
        const bool failed = (g * 7919) % 33 == 0;
        const int n = std::snprintf(buffer, sizeof buffer,
                                    "%s\t%s\t%" PRId64 "\t%s\t%s\t%" PRId64 "\t%.1f\t7\t%s\t16\t%s.%03dZ\n",
                                    stationName(station).constData(), storeOf(station).constData(), seq, time, text,
                                    g % 1000, double(g % 500) / 10.0, failed ? "FAIL" : "PASS", time, millis);
        out.append(buffer, n);
    }
    return out;
}

#define LINE_COLUMNS "station, store, seq, time, time_text, reading0, reading1, reading2, result, reading4, recorded_at"
constexpr const char* kColumns = "(" LINE_COLUMNS ")";

// A station's batch as the forwarder sends it: COPY into a temporary table,
// one INSERT ... SELECT ... ON CONFLICT DO NOTHING, commit.
void stationBatch(Connection& c, const QByteArray& table, const QByteArray& rows)
{
    c.exec("BEGIN");
    c.copy(QByteArray("COPY batch ") + kColumns + " FROM STDIN", rows);
    c.exec("INSERT INTO " + table + " " + kColumns + " SELECT " LINE_COLUMNS " FROM batch ON CONFLICT DO NOTHING");
    c.exec("COMMIT");
}

struct Query {
    const char* name;
    QByteArray sql;
    std::vector<QByteArray> values;
};

std::vector<Query> questions()
{
    return {
        {"yield per station per hour, last 24 h (view)",
         "SELECT * FROM station_hourly_yield WHERE hour >= date_trunc('hour', localtimestamp) - interval '23 hours'",
         {}},
        {"yield per station per hour, last 24 h (GROUP BY of the hour, as the view was before the counts)",
         "SELECT station, date_trunc('hour', time) AS hour, count(*) AS records, "
         "count(*) FILTER (WHERE result = 'PASS') AS passed, count(*) FILTER (WHERE result = 'FAIL') AS failed, "
         "round(100.0 * count(*) FILTER (WHERE result = 'PASS') / count(*), 2) AS yield_percent "
         "FROM station_records WHERE time IS NOT NULL "
         "AND date_trunc('hour', time) >= date_trunc('hour', localtimestamp) - interval '23 hours' "
         "GROUP BY station, date_trunc('hour', time)",
         {}},
        {"yield per station per hour, last 24 h (GROUP BY over time)",
         "SELECT station, date_trunc('hour', time) AS hour, count(*), count(*) FILTER (WHERE result = 'PASS') "
         "FROM station_records WHERE time >= date_trunc('hour', localtimestamp) - interval '23 hours' "
         "GROUP BY 1, 2",
         {}},
        {"a shift's records, every station (8 h)",
         "SELECT count(*), avg(reading1) FROM station_records "
         "WHERE time >= localtimestamp - interval '16 hours' AND time < localtimestamp - interval '8 hours'",
         {}},
        {"FAIL rows of the last 8 h",
         "SELECT * FROM station_records WHERE result = 'FAIL' AND time >= localtimestamp - interval '8 hours' "
         "ORDER BY time",
         {}},
        {"one station's last record",
         "SELECT * FROM station_records WHERE station = $1 ORDER BY time DESC NULLS LAST LIMIT 1",
         {stationName(7)}},
        {"every station's last record (view)", "SELECT * FROM station_last_record", {}},
        {"every station's last record (DISTINCT ON)",
         "SELECT DISTINCT ON (station) * FROM station_records ORDER BY station, time DESC NULLS LAST",
         {}},
        {"stations silent for more than a minute",
         "SELECT station, store, host, now() - updated_at AS silent_for, rows_waiting, last_seq FROM station_status "
         "WHERE updated_at < now() - interval '1 minute' ORDER BY updated_at",
         {}},
    };
}

// Warm: two runs first, then as many as fit in about two seconds (3 to 30).
Summary timeQuery(Connection& c, const Query& q)
{
    c.exec(q.sql, q.values);
    c.exec(q.sql, q.values);
    std::vector<double> ms;
    const auto start = Clock::now();
    while (ms.size() < 3 || (ms.size() < 30 && secondsSince(start) < 2)) {
        const auto t0 = Clock::now();
        c.exec(q.sql, q.values);
        ms.push_back(msBetween(t0, Clock::now()));
    }
    return summarize(ms);
}

// The plan's scans, in one line.
QString scans(Connection& c, const Query& q)
{
    QStringList out;
    for (const QStringList& row : c.exec("EXPLAIN (COSTS OFF) " + q.sql, q.values)) {
        const QString node = row.value(0).trimmed().remove(QStringLiteral("->  "));
        if (node.contains(QStringLiteral("Scan")) && !node.startsWith(QStringLiteral("CTE Scan"))
            && !node.startsWith(QStringLiteral("WorkTable")) && !out.contains(node))
            out << node;
    }
    return out.join(QStringLiteral("; "));
}

void applySchema(const QString& conninfo, const char* file = TARNWICK_SERVER_SCHEMA)
{
    QProcess psql;
    psql.setProcessChannelMode(QProcess::MergedChannels);
    psql.start(PgCluster::binDir() + QStringLiteral("/psql"),
               {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                QStringLiteral("-d"), conninfo, QStringLiteral("-f"), QString::fromUtf8(file)});
    if (!psql.waitForFinished(-1) || psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0)
        fail(QStringLiteral("psql: ") + QString::fromLocal8Bit(psql.readAll()));
}

void phase(Connection& c, const char* label, std::vector<std::pair<QString, Summary>>& results)
{
    for (const Query& q : questions()) {
        const Summary s = timeQuery(c, q);
        line(QStringLiteral("  %1: %2  [%3]").arg(QLatin1String(q.name), describe(s), scans(c, q)));
        results.emplace_back(QStringLiteral("%1, %2").arg(QLatin1String(q.name), QLatin1String(label)), s);
    }
}

struct BatchCost {
    std::vector<double> ms;
    std::vector<double> walBytes;
};

// A station's batch of 1,000 rows into table, its time and its WAL.
void timedBatch(Connection& c, const QByteArray& table, const QByteArray& rows, BatchCost& cost)
{
    const QByteArray before = c.exec("SELECT pg_current_wal_insert_lsn()").at(0).at(0).toUtf8();
    const auto t0 = Clock::now();
    stationBatch(c, table, rows);
    cost.ms.push_back(msBetween(t0, Clock::now()));
    cost.walBytes.push_back(c.exec("SELECT pg_current_wal_insert_lsn() - $1::pg_lsn", {before}).at(0).at(0).toDouble());
}

} // namespace

int main(int argc, char** argv)
{
    const Options options(argc, argv, {"rows", "batches", "upserts", "dir", "stations", "days"});
    QCoreApplication app(argc, argv);
    // The server's data directory goes under --dir, on the disk to be measured.
    if (options.has("dir"))
        qputenv("TMPDIR", QFile::encodeName(workBase(options)));
    const std::int64_t total = std::int64_t(options.number("rows", 2000000));
    // Pairs of batches of 1,000 rows, one into the table with its indexes,
    // one into a copy with the primary key only, in turn.
    const int batches = int(options.number("batches", 50));
    const int upsertRounds = int(options.number("upserts", 300));
    kStations = int(options.number("stations", 20));
    kDays = options.number("days", 30);

    heading(QStringLiteral("server queries: %1 rows of %2 stations over %3 days").arg(total).arg(kStations).arg(kDays));
    line(machineLine());
    PgCluster cluster(!qEnvironmentVariableIsSet("BENCH_NOFSYNC"));
    if (!cluster.init() || !cluster.start())
        fail(cluster.error());
    cluster.query(QStringLiteral("CREATE DATABASE line"));
    const QString conninfo = cluster.conninfo(PgCluster::superuser(), QStringLiteral("line"));
    Connection c(conninfo);
    line(
        QStringLiteral("server: PostgreSQL %1 in %2, fsync on, shared_buffers %3, server settings as initdb left them")
            .arg(c.exec("SHOW server_version").at(0).at(0), cluster.path(), c.exec("SHOW shared_buffers").at(0).at(0)));

    // The schema as the owner makes it, then only the primary key left.
    applySchema(conninfo);
    for (const char* index : {"station_records_time_idx", "station_records_station_time_idx",
                              "station_records_fail_idx", "station_records_hour_idx"})
        c.exec(QByteArray("DROP INDEX ") + index);
    c.exec("CREATE TEMP TABLE batch (LIKE station_records) ON COMMIT DELETE ROWS");
    const double end = c.exec("SELECT extract(epoch FROM date_trunc('second', localtimestamp))").at(0).at(0).toDouble();

    const auto loadStart = Clock::now();
    const std::int64_t bulk = total;
    constexpr std::int64_t kChunk = 200000;
    for (std::int64_t at = 0; at < bulk; at += kChunk)
        c.copy(QByteArray("COPY station_records ") + kColumns + " FROM STDIN",
               lineRows(at, std::min(kChunk, bulk - at), total, end));
    line(QStringLiteral("RESULT load of %1 rows with COPY (primary key only): %2 s")
             .arg(bulk)
             .arg(secondsSince(loadStart), 0, 'f', 1));
    c.exec("VACUUM ANALYZE station_records");
    line(QStringLiteral("table: %1 rows, %2")
             .arg(c.exec("SELECT count(*) FROM station_records").at(0).at(0),
                  c.exec("SELECT pg_size_pretty(pg_total_relation_size('station_records'))").at(0).at(0)));

    // Every station in touch a moment ago but three.
    for (int i = 0; i < kStations; ++i)
        c.exec("INSERT INTO station_status (station, store, host, program_version, time_zone, last_contact, "
               "rows_waiting, last_seq, updated_at) VALUES ($1, $2, $3, '1.0', 'Europe/Berlin', "
               "now() - $4::interval, 0, $5, now())",
               {stationName(i), storeOf(i), "host-" + QByteArray::number(i), i < 3 ? "5 minutes" : "3 seconds",
                QByteArray::number(total / kStations)});

    std::vector<std::pair<QString, Summary>> results;
    heading(QStringLiteral("the primary key only"));
    phase(c, "primary key only", results);

    heading(QStringLiteral("the owner's run of sql/server_schema.sql on the full table"));
    const auto buildStart = Clock::now();
    applySchema(conninfo);
    line(QStringLiteral("RESULT psql -f sql/server_schema.sql on %1 rows (four indexes built CONCURRENTLY): %2 s")
             .arg(total)
             .arg(secondsSince(buildStart), 0, 'f', 1));
    c.exec("ANALYZE station_records");
    line(QStringLiteral("table with its indexes: %1")
             .arg(c.exec("SELECT pg_size_pretty(pg_total_relation_size('station_records'))").at(0).at(0)));

    heading(QStringLiteral("with the shipped indexes"));
    phase(c, "shipped indexes", results);

    // The counts kept over a year: the dashboard's question then reads a
    // day among 8,760 hours a station (older hours made up, the table's own
    // kept as they are).
    heading(QStringLiteral("the hourly yield with a year of counts"));
    c.exec("INSERT INTO station_hourly_counts (station, hour, records, passed, failed) "
           "SELECT s.station, h.hour, 138, 134, 4 FROM (SELECT DISTINCT station FROM station_hourly_counts) s, "
           "generate_series(date_trunc('hour', localtimestamp) - interval '365 days', "
           "(SELECT min(hour) FROM station_hourly_counts) - interval '1 hour', interval '1 hour') AS h(hour)");
    c.exec("VACUUM ANALYZE station_hourly_counts");
    line(QStringLiteral("counts: %1 rows, %2")
             .arg(c.exec("SELECT count(*) FROM station_hourly_counts").at(0).at(0),
                  c.exec("SELECT pg_size_pretty(pg_total_relation_size('station_hourly_counts'))").at(0).at(0)));
    {
        const Query view = questions().front();
        const Summary s = timeQuery(c, view);
        line(QStringLiteral("  %1: %2  [%3]").arg(QLatin1String(view.name), describe(s), scans(c, view)));
        results.emplace_back(QStringLiteral("%1, a year of counts").arg(QLatin1String(view.name)), s);
    }

    heading(QStringLiteral("a station's batch of 1,000 rows: with the shipped indexes and the counts' trigger, the "
                           "same with the trigger disabled, and into a copy of the table with the primary key only, "
                           "in turn"));
    c.exec("CREATE TABLE plain_copy AS SELECT * FROM station_records");
    c.exec("ALTER TABLE plain_copy ADD PRIMARY KEY (station, store, seq)");
    c.exec("VACUUM ANALYZE plain_copy");
    BatchCost indexed;
    BatchCost uncounted;
    BatchCost plain;
    for (int i = 0; i < batches; ++i) {
        const QByteArray rows = lineRows(total + std::int64_t(i) * 2000, 1000, total, end);
        const QByteArray more = lineRows(total + std::int64_t(i) * 2000 + 1000, 1000, total, end);
        // Both after the same change of the table's definition, so both
        // plan their insert afresh.
        c.exec("ALTER TABLE station_records ENABLE TRIGGER station_records_counted");
        timedBatch(c, "station_records", rows, indexed);
        c.exec("ALTER TABLE station_records DISABLE TRIGGER station_records_counted");
        timedBatch(c, "station_records", more, uncounted);
        timedBatch(c, "plain_copy", rows, plain);
    }
    c.exec("ALTER TABLE station_records ENABLE TRIGGER station_records_counted");

    // What a restore of the records alone costs after it: every record
    // counted again, the stations' inserts held meanwhile.
    const auto rebuildStart = Clock::now();
    applySchema(conninfo, TARNWICK_REBUILD_COUNTS);
    line(QStringLiteral("RESULT psql -f sql/rebuild_counts.sql on %1 rows: %2 s")
             .arg(c.exec("SELECT count(*) FROM station_records").at(0).at(0))
             .arg(secondsSince(rebuildStart), 0, 'f', 1));

    // One session a station: --upserts=0 leaves it out (a server as initdb
    // leaves it takes 100 sessions).
    if (upsertRounds > 0) {
        heading(QStringLiteral("the stations' health: %1 rounds of %2 upserts, one session per station")
                    .arg(upsertRounds)
                    .arg(kStations));
        std::vector<std::unique_ptr<Connection>> stations;
        for (int i = 0; i < kStations; ++i) {
            stations.push_back(std::make_unique<Connection>(conninfo));
            stations.back()->exec("SET synchronous_commit = local");
        }
        const QByteArray walBefore = c.exec("SELECT pg_current_wal_lsn()").at(0).at(0).toUtf8();
        std::vector<double> upsertMs;
        const auto upsertStart = Clock::now();
        for (int round = 0; round < upsertRounds; ++round)
            for (int i = 0; i < kStations; ++i) {
                Connection& s = *stations[std::size_t(i)];
                const auto t0 = Clock::now();
                s.exec("BEGIN");
                s.exec("SET LOCAL synchronous_commit = local");
                s.exec("INSERT INTO station_status AS s (station, store, host, program_version, time_zone, "
                       "last_contact, rows_waiting, last_seq, updated_at) "
                       "VALUES ($1, $2, $3, '1.0', 'Europe/Berlin', now(), $4, $5, now()) "
                       "ON CONFLICT (station) DO UPDATE SET store = excluded.store, host = excluded.host, "
                       "program_version = excluded.program_version, time_zone = excluded.time_zone, "
                       "last_contact = excluded.last_contact, rows_waiting = excluded.rows_waiting, "
                       "last_seq = excluded.last_seq, updated_at = excluded.updated_at",
                       {stationName(i), storeOf(i), "host-" + QByteArray::number(i), QByteArray::number(round % 7),
                        QByteArray::number(total / kStations + round)});
                s.exec("COMMIT");
                upsertMs.push_back(msBetween(t0, Clock::now()));
            }
        const double upsertSeconds = secondsSince(upsertStart);
        const double walBytes = c.exec("SELECT pg_current_wal_lsn() - $1::pg_lsn", {walBefore}).at(0).at(0).toDouble();
        const Summary upserts = summarize(upsertMs);
        const double count = double(upsertMs.size());
        line(QStringLiteral("RESULT health upsert (BEGIN, SET LOCAL synchronous_commit = local, INSERT ... ON CONFLICT "
                            "DO UPDATE, COMMIT): %1")
                 .arg(describe(upserts)));
        line(QStringLiteral(
                 "RESULT 20 stations every 10 s: %1 ms of upserts per 10 s (the server busy with them %2 % of "
                 "the time, at most), "
                 "%3 bytes of WAL per upsert, station_status %4 after %5 upserts")
                 .arg(upsertSeconds * 1000.0 / upsertRounds, 0, 'f', 1)
                 .arg(upsertSeconds / upsertRounds / 10.0 * 100.0, 0, 'f', 2)
                 .arg(walBytes / count, 0, 'f', 0)
                 .arg(c.exec("SELECT pg_size_pretty(pg_total_relation_size('station_status'))").at(0).at(0))
                 .arg(count));
    }

    heading(QStringLiteral("summary"));
    for (const auto& [name, s] : results)
        line(QStringLiteral("RESULT %1: median %2 ms, max %3 ms")
                 .arg(name)
                 .arg(s.median, 0, 'f', s.median < 10 ? 2 : 0)
                 .arg(s.max, 0, 'f', s.max < 10 ? 2 : 0));
    for (const auto& [name, cost] :
         {std::pair {"primary key only", &plain}, std::pair {"shipped indexes, counts' trigger disabled", &uncounted},
          std::pair {"shipped indexes and the counts kept", &indexed}})
        line(QStringLiteral("RESULT a station's batch of 1,000 rows, %1: %2, WAL %3 kB a batch (median)")
                 .arg(QLatin1String(name), describe(summarize(cost->ms)))
                 .arg(summarize(cost->walBytes).median / 1024.0, 0, 'f', 0));
    return 0;
}
