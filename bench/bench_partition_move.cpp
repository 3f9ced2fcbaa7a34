// The move of a server's station_records of an older version (one table)
// into monthly partitions by sql/partition_move.sql, on a server of the
// benchmark's own (fsync on): --rows records of --stations stations over
// --months months, in the table as the schema file leaves a one-table
// server (its key, indexes, counts and policies). Measured: the whole move,
// which is how long the stations' INSERT stays revoked (their rows wait in
// their outboxes meanwhile), and the size of the tables before and after.

#include <cstdio>

#include <QCoreApplication>
#include <QProcess>

#include "bench_util.h"
#include "pg_cluster.h"

#ifndef TARNWICK_SQL_DIR
#error "TARNWICK_SQL_DIR must name the folder of the sql files"
#endif

using namespace bench;
using tarnwick::test::PgCluster;

namespace {

// psql as the owner runs it, stopping at the first error; what it said.
bool psql(PgCluster& cluster, const QStringList& args, QString* said = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(PgCluster::binDir() + QStringLiteral("/psql"),
            QStringList {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                         QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-d"), cluster.conninfo()}
                + args);
    const bool done = p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const QString output = QString::fromUtf8(p.readAll());
    if (said)
        *said = output;
    if (!done)
        std::fprintf(stderr, "psql: %s\n", qPrintable(output));
    return done;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options(argc, argv, {"rows", "stations", "months", "batch-pages"});
    QCoreApplication app(argc, argv);
    const auto rows = std::int64_t(options.number("rows", 20000000));
    const int stations = int(options.number("stations", 50));
    const int months = int(options.number("months", 24));
    const int batchPages = int(options.number("batch-pages", 2000));
    heading(QStringLiteral("partition move: %1 records of %2 stations over %3 months, %4 pages a batch")
                .arg(rows)
                .arg(stations)
                .arg(months)
                .arg(batchPages));
    line(machineLine());
    PgCluster cluster(true);
    if (!cluster.init() || !cluster.start()) {
        std::fprintf(stderr, "no server: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    const QString sql = QStringLiteral(TARNWICK_SQL_DIR);
    auto size = [&] {
        return cluster
            .query(QStringLiteral("SELECT pg_size_pretty(sum(pg_total_relation_size(c.oid))) FROM pg_class c "
                                  "WHERE c.relkind = 'r' AND c.relname LIKE 'station_records%'"))
            .at(0)
            .at(0);
    };
    {
        // The records first, the key and the schema file's indexes after:
        // as a line of the older version has them, made faster.
        const auto start = Clock::now();
        bool ok = false;
        cluster.query(
            QStringLiteral(
                "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
                "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
                "recorded_at timestamptz, received_at timestamptz default now()); "
                "INSERT INTO station_records SELECT 'bench-' || lpad((g % %2)::text, 3, '0'), "
                "md5('bench-' || (g % %2))::uuid, g / %2 + 1, t, to_char(t, 'YYYYMMDDHH24MISS'), g % 65536, 12.5, "
                "g / 65536, CASE WHEN g % 17 = 0 THEN 'FAIL' ELSE 'PASS' END, 16, t AT TIME ZONE 'UTC', t "
                "AT TIME ZONE 'UTC' FROM generate_series(0, %1 - 1) g, LATERAL (SELECT date_trunc('month', "
                "localtimestamp) - make_interval(months => %3 - 1) + interval '1 second' * (g::float8 * %3 * 30 * "
                "86400 / "
                "%1) AS t) x; "
                "ALTER TABLE station_records ADD PRIMARY KEY (station, store, seq)")
                .arg(rows)
                .arg(stations)
                .arg(months),
            &ok);
        if (!ok) {
            std::fprintf(stderr, "fill: %s\n", qPrintable(cluster.error()));
            return 1;
        }
        if (!psql(cluster, {QStringLiteral("-f"), sql + QStringLiteral("/server_schema.sql")}))
            return 1;
        line(QStringLiteral("one table of %1 records with its key, indexes and counts made in %2 s; %3")
                 .arg(rows)
                 .arg(secondsSince(start), 0, 'f', 1)
                 .arg(size()));
    }
    const auto start = Clock::now();
    QString said;
    if (!psql(cluster,
              {QStringLiteral("-v"), QStringLiteral("batch_pages=%1").arg(batchPages), QStringLiteral("-f"),
               sql + QStringLiteral("/partition_move.sql")},
              &said))
        return 1;
    const double moved = secondsSince(start);
    const auto counts = cluster.query(QStringLiteral(
        "SELECT (SELECT count(*) FROM station_records), (SELECT count(*) FROM station_records_unpartitioned), "
        "(SELECT count(*) FROM pg_partition_tree('station_records') WHERE isleaf)"));
    line(QStringLiteral("RESULT move of %1 records into %2 partitions: %3 s (the stations' INSERT revoked for as "
                        "long); moved %4, old table %5")
             .arg(rows)
             .arg(counts.at(0).at(2))
             .arg(moved, 0, 'f', 1)
             .arg(counts.at(0).at(0), counts.at(0).at(1)));
    bool ok = false;
    cluster.query(QStringLiteral("DROP TABLE station_records_unpartitioned"), &ok);
    line(QStringLiteral("partitioned table with its indexes: %1").arg(size()));
    return 0;
}
