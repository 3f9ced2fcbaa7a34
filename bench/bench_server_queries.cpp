// The line engineer's questions on a server that holds a month of a line:
// 2.0M rows of 20 stations over 30 days (or --stations over --days) in a
// server of the benchmark's own (fsync on), the shipped schema applied with
// psql as the owner applies it, in two databases side by side: the table
// partitioned by month as the file makes it, and one table as an older
// version made it (the file leaves that one unpartitioned and builds the
// same indexes, counts and views on it). Each question is timed warm on
// both, the hourly yield once more over a year of counts; also what a
// station's batch of 1,000 rows costs with the counts kept, on both, and
// what the stations' health upserts cost the server.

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
#include <QRegularExpression>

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

// Nothing after a call to this runs, so callers need no error path of their own: whatever exec()
// or copy() returns comes from a statement that succeeded.
[[noreturn]] void fail(const QString& why)
{
    std::fprintf(stderr, "bench_server_queries: %s\n", qPrintable(why));
    std::exit(1);
}

// Owns one libpq session. Temporary tables and SET values belong to the session, so statements
// that rely on them must go through the same object. Copying is deleted because the destructor
// finishes the session, and two owners would finish it twice.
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
        // These pointers borrow the bytes of values and are read as C strings, so values must
        // outlive the call and a value ends at its first zero byte.
        std::vector<const char*> pointers;
        for (const QByteArray& v : values)
            pointers.push_back(v.constData());
        // No parameter types are given, so the server infers them from the statement; where it
        // needs help the SQL carries a cast such as $1::pg_lsn. This call takes a single statement
        // at a time, which is why BEGIN and COMMIT are sent on their own.
        PGresult* r
            = PQexecParams(conn_, sql.constData(), int(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0);
        // Queries report TUPLES_OK and commands such as BEGIN or DROP INDEX report COMMAND_OK;
        // anything else ends the program.
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            fail(QString::fromUtf8(sql) + QStringLiteral(": ") + QString::fromUtf8(PQresultErrorMessage(r)));
        // A command leaves this empty, so at(0) is only for statements that return a row. An SQL
        // NULL arrives as an empty string and can't be told from empty text.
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
        // A successful COPY command leaves the session in copy mode: it takes data until
        // PQputCopyEnd and no other statement before that.
        PGresult* r = PQexec(conn_, sql.constData());
        if (PQresultStatus(r) != PGRES_COPY_IN)
            fail(QString::fromUtf8(PQresultErrorMessage(r)));
        PQclear(r);
        // PQputCopyData takes its length as an int, so the data goes over in pieces of 1 MiB. A
        // piece may end in the middle of a row, because the server reads the pieces as one stream.
        constexpr qsizetype chunk = 1 << 20;
        for (qsizetype at = 0; at < data.size(); at += chunk)
            if (PQputCopyData(conn_, data.constData() + at, int(std::min(chunk, data.size() - at))) != 1)
                fail(QString::fromUtf8(PQerrorMessage(conn_)));
        // The null message ends the data normally; a text here would make the server fail the
        // COPY.
        if (PQputCopyEnd(conn_, nullptr) != 1)
            fail(QString::fromUtf8(PQerrorMessage(conn_)));
        // The server's verdict on the rows comes only now: a malformed line or a duplicate key
        // shows up as a failed result here, not in the calls that sent the data. Reading on until
        // null makes the session ready for the next statement.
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
// server's local time read as UTC). About one in 33 fails. With month, the
// month's first day closes each line, as the program sends it.
QByteArray lineRows(std::int64_t first, std::int64_t count, std::int64_t total, double end, bool month)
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
                                    "%s\t%s\t%" PRId64 "\t%s\t%s\t%" PRId64 "\t%.1f\t7\t%s\t16\t%s.%03dZ",
                                    stationName(station).constData(), storeOf(station).constData(), seq, time, text,
                                    g % 1000, double(g % 500) / 10.0, failed ? "FAIL" : "PASS", time, millis);
        out.append(buffer, n);
        if (month) {
            char first[16];
            out.append(first, qsizetype(std::strftime(first, sizeof first, "\t%Y-%m-01", &tm)));
        }
        out.append('\n');
    }
    return out;
}

// The columns a line of lineRows carries, with the month or without.
QByteArray lineColumns(bool month)
{
    return QByteArray("station, store, seq, time, time_text, reading0, reading1, reading2, result, reading4, "
                      "recorded_at")
        + (month ? ", month" : "");
}

// A station's batch as the forwarder sends it: COPY into a temporary table,
// one INSERT ... SELECT ... ON CONFLICT DO NOTHING, commit.
void stationBatch(Connection& c, const QByteArray& rows, bool month)
{
    const QByteArray columns = lineColumns(month);
    c.exec("BEGIN");
    c.copy("COPY batch (" + columns + ") FROM STDIN", rows);
    c.exec("INSERT INTO station_records (" + columns + ") SELECT " + columns + " FROM batch ON CONFLICT DO NOTHING");
    c.exec("COMMIT");
}

// One question: the name is printed and the values are bound to $1, $2 and so on in order. The
// name is only pointed to, so it should be a literal.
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
    // At least three runs are made however slow the question is. One of 900 ms gets three, one of
    // 100 ms about twenty, and one of 10 ms reaches the limit of 30 long before the two seconds
    // are over.
    while (ms.size() < 3 || (ms.size() < 30 && secondsSince(start) < 2)) {
        const auto t0 = Clock::now();
        // The time includes the round trip and exec() turning every field into text, so questions
        // with many result rows pay for that too.
        c.exec(q.sql, q.values);
        ms.push_back(msBetween(t0, Clock::now()));
    }
    return summarize(ms);
}

// The plan's scans, in one line; a month's scans told once for all the
// months (station_records_MM), with how many months they cover.
QString scans(Connection& c, const Query& q)
{
    static const QRegularExpression month(QStringLiteral("station_records_(\\d{4}_\\d{2}|bad_time)"));
    static const QRegularExpression alias(QStringLiteral(" (station_records|r)_\\d+$"));
    QStringList out;
    std::vector<int> times;
    for (const QStringList& row : c.exec("EXPLAIN (COSTS OFF) " + q.sql, q.values)) {
        const QString node = row.value(0)
                                 .trimmed()
                                 .remove(QStringLiteral("->  "))
                                 .replace(month, QStringLiteral("station_records_MM"))
                                 .remove(alias);
        const auto at = out.indexOf(node);
        if (at >= 0) {
            ++times[std::size_t(at)];
            continue;
        }
        if (node.contains(QStringLiteral("Scan")) && !node.startsWith(QStringLiteral("CTE Scan"))
            && !node.startsWith(QStringLiteral("WorkTable"))) {
            out << node;
            times.push_back(1);
        }
    }
    for (qsizetype i = 0; i < out.size(); ++i)
        if (times[std::size_t(i)] > 1)
            out[i] += QStringLiteral(" (x%1)").arg(times[std::size_t(i)]);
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

// Prints each result as soon as it is measured and appends it to results under its name and label,
// so that main can list both phases together at the end. The plan is fetched outside the timed
// runs.
void phase(Connection& c, const char* label, std::vector<std::pair<QString, Summary>>& results)
{
    for (const Query& q : questions()) {
        const Summary s = timeQuery(c, q);
        line(QStringLiteral("  %1: %2  [%3]").arg(QLatin1String(q.name), describe(s), scans(c, q)));
        results.emplace_back(QStringLiteral("%1, %2").arg(QLatin1String(q.name), QLatin1String(label)), s);
    }
}

// One entry per batch in both vectors; timedBatch adds to the two together, so equal indexes
// belong to the same batch.
struct BatchCost {
    std::vector<double> ms;
    std::vector<double> walBytes;
};

// A station's batch of 1,000 rows, its time and its WAL.
void timedBatch(Connection& c, const QByteArray& rows, bool month, BatchCost& cost)
{
    const QByteArray before = c.exec("SELECT pg_current_wal_insert_lsn()").at(0).at(0).toUtf8();
    const auto t0 = Clock::now();
    stationBatch(c, rows, month);
    cost.ms.push_back(msBetween(t0, Clock::now()));
    cost.walBytes.push_back(c.exec("SELECT pg_current_wal_insert_lsn() - $1::pg_lsn", {before}).at(0).at(0).toDouble());
}

// station_records as an older version made it (schema 2): one table, keyed
// by (station, store, seq), no month.
constexpr const char* kPlainTable
    = "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
      "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
      "recorded_at timestamptz, received_at timestamptz default now(), primary key (station, store, seq))";

// The table with its indexes, and its months' where it has months (a
// partitioned table has no storage of its own).
QString tableSize(Connection& c)
{
    return c
        .exec("SELECT pg_size_pretty(coalesce((SELECT sum(pg_total_relation_size(relid)) FROM "
              "pg_partition_tree('station_records') WHERE isleaf), pg_total_relation_size('station_records')))")
        .at(0)
        .at(0);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options(argc, argv, {"rows", "batches", "upserts", "dir", "stations", "days", "only"});
    QCoreApplication app(argc, argv);
    // The server's data directory goes under --dir, on the disk to be measured.
    if (options.has("dir"))
        qputenv("TMPDIR", QFile::encodeName(workBase(options)));
    const std::int64_t total = std::int64_t(options.number("rows", 2000000));
    // Batches of 1,000 rows into each table, with its indexes and the counts kept.
    const int batches = int(options.number("batches", 50));
    const int upsertRounds = int(options.number("upserts", 300));
    kStations = int(options.number("stations", 20));
    kDays = options.number("days", 30);

    heading(QStringLiteral("server queries: %1 rows of %2 stations over %3 days").arg(total).arg(kStations).arg(kDays));
    line(machineLine());
    PgCluster cluster(!qEnvironmentVariableIsSet("BENCH_NOFSYNC"));
    if (!cluster.init() || !cluster.start())
        fail(cluster.error());

    struct Layout {
        const char* name;
        bool partitioned;
        BatchCost batches;
    };
    Layout layouts[] = {{"one table (schema 2)", false, {}}, {"partitioned by month (schema 3)", true, {}}};
    std::vector<std::pair<QString, Summary>> results;
    double end = 0;
    // --only=plain or --only=partitioned: one of them (a large run in half the room).
    const QString only = options.text("only");
    for (Layout& layout : layouts) {
        if (!only.isEmpty() && only != QLatin1String(layout.partitioned ? "partitioned" : "plain"))
            continue;
        const QString db = layout.partitioned ? QStringLiteral("line") : QStringLiteral("line_plain");
        cluster.query(QStringLiteral("CREATE DATABASE %1").arg(db));
        const QString conninfo = cluster.conninfo(PgCluster::superuser(), db);
        Connection c(conninfo);
        heading(QStringLiteral("%1").arg(QLatin1String(layout.name)));
        if (end == 0) {
            line(QStringLiteral(
                     "server: PostgreSQL %1 in %2, fsync on, shared_buffers %3, server settings as initdb left them")
                     .arg(c.exec("SHOW server_version").at(0).at(0), cluster.path(),
                          c.exec("SHOW shared_buffers").at(0).at(0)));
            end = c.exec("SELECT extract(epoch FROM date_trunc('second', localtimestamp))").at(0).at(0).toDouble();
        }
        // The schema as the owner makes it: on the older table, the file
        // leaves it one table and builds the rest on it.
        if (!layout.partitioned)
            c.exec(kPlainTable);
        applySchema(conninfo);
        // The months of the rows: the file made this one and the one before.
        if (layout.partitioned)
            c.exec("SELECT tarnwick_make_month(m::date) FROM generate_series(date_trunc('month', "
                   "to_timestamp($1) AT TIME ZONE 'UTC'), date_trunc('month', to_timestamp($2) AT TIME ZONE 'UTC'), "
                   "interval '1 month') m",
                   {QByteArray::number(end - kDays * 86400.0 - 86400.0, 'f', 0), QByteArray::number(end, 'f', 0)});
        c.exec("CREATE TEMP TABLE batch (LIKE station_records) ON COMMIT DELETE ROWS");

        const auto loadStart = Clock::now();
        constexpr std::int64_t kChunk = 200000;
        for (std::int64_t at = 0; at < total; at += kChunk)
            c.copy("COPY station_records (" + lineColumns(layout.partitioned) + ") FROM STDIN",
                   lineRows(at, std::min(kChunk, total - at), total, end, layout.partitioned));
        line(QStringLiteral("RESULT load of %1 rows with COPY, indexes and counts kept, %2: %3 s")
                 .arg(total)
                 .arg(QLatin1String(layout.name))
                 .arg(secondsSince(loadStart), 0, 'f', 1));
        // The parent by name: autovacuum analyzes only the months.
        c.exec("VACUUM station_records");
        const auto analyzeStart = Clock::now();
        c.exec("ANALYZE station_records");
        line(QStringLiteral("RESULT ANALYZE station_records (%1): %2 s")
                 .arg(layout.partitioned ? QStringLiteral("the partitioned table and each month")
                                         : QStringLiteral("one table"))
                 .arg(secondsSince(analyzeStart), 0, 'f', 2));
        line(QStringLiteral("table: %1 rows, %2 with its indexes%3")
                 .arg(c.exec("SELECT count(*) FROM station_records").at(0).at(0), tableSize(c),
                      layout.partitioned
                          ? QStringLiteral(", %1 months holding rows")
                                .arg(c.exec("SELECT count(DISTINCT tableoid) FROM station_records").at(0).at(0))
                          : QString()));

        // Every station in touch a moment ago but three.
        for (int i = 0; i < kStations; ++i)
            c.exec("INSERT INTO station_status (station, store, host, program_version, time_zone, last_contact, "
                   "rows_waiting, last_seq, updated_at) VALUES ($1, $2, $3, '1.0', 'Europe/Berlin', "
                   "now() - $4::interval, 0, $5, now())",
                   {stationName(i), storeOf(i), "host-" + QByteArray::number(i), i < 3 ? "5 minutes" : "3 seconds",
                    QByteArray::number(total / kStations)});

        phase(c, layout.name, results);

        for (int i = 0; i < batches; ++i)
            timedBatch(c, lineRows(total + std::int64_t(i) * 1000, 1000, total, end, layout.partitioned),
                       layout.partitioned, layout.batches);
        line(QStringLiteral("RESULT a station's batch of 1,000 rows, counts kept, %1: %2")
                 .arg(QLatin1String(layout.name), describe(summarize(layout.batches.ms))));

        if (!layout.partitioned)
            continue;

        // The counts kept over a year: the dashboard's question then reads a
        // day among 8,760 hours a station (older hours made up, the table's
        // own kept as they are).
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

        // What a restore of the records alone costs after it: every record
        // counted again, the stations' inserts held meanwhile.
        const auto rebuildStart = Clock::now();
        applySchema(conninfo, TARNWICK_REBUILD_COUNTS);
        line(QStringLiteral("RESULT psql -f sql/rebuild_counts.sql on %1 rows: %2 s")
                 .arg(c.exec("SELECT count(*) FROM station_records").at(0).at(0))
                 .arg(secondsSince(rebuildStart), 0, 'f', 1));

        // One session a station: --upserts=0 leaves it out (a server as
        // initdb leaves it takes 100 sessions).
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
            const double walBytes
                = c.exec("SELECT pg_current_wal_lsn() - $1::pg_lsn", {walBefore}).at(0).at(0).toDouble();
            const Summary upserts = summarize(upsertMs);
            const double count = double(upsertMs.size());
            line(QStringLiteral("RESULT health upsert (BEGIN, SET LOCAL synchronous_commit = local, INSERT ... ON "
                                "CONFLICT DO UPDATE, COMMIT): %1")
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
    }

    heading(QStringLiteral("summary"));
    for (const auto& [name, s] : results)
        line(QStringLiteral("RESULT %1: median %2 ms, max %3 ms")
                 .arg(name)
                 .arg(s.median, 0, 'f', s.median < 10 ? 2 : 0)
                 .arg(s.max, 0, 'f', s.max < 10 ? 2 : 0));
    for (const Layout& layout : layouts)
        if (!layout.batches.ms.empty())
            line(
                QStringLiteral("RESULT a station's batch of 1,000 rows with the counts kept, %1: %2, WAL %3 kB a batch "
                               "(median)")
                    .arg(QLatin1String(layout.name), describe(summarize(layout.batches.ms)))
                    .arg(summarize(layout.batches.walBytes).median / 1024.0, 0, 'f', 0));
    return 0;
}
