// The hourly yield the server keeps as counts, against a real server: after
// the faults a line meets (a batch sent again, rows sent again after a
// restore or an emptied table, a restore of the records alone followed by
// sql/rebuild_counts.sql, stations inserting at once), station_hourly_yield
// answers exactly as a GROUP BY over the records; the stations need no
// right on the counts, the engineer reads them; a station's program that
// makes the table itself keeps them too.

#include <memory>

#include <QDir>
#include <QFile>
#include <QtTest>

#include <libpq-fe.h>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "server_fixture.h"
#include "sql_answer.h"
#include "station_fixture.h"
#include "store/record_store.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

const QString kDatabase = QStringLiteral("line_counts");
const QString kStation = QStringLiteral("press04");
const QString kEngineer = QStringLiteral("quality");

ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(5000ms);
    return o;
}

// Records the owner puts there beside the station's: another station, over
// two and a half days, with results other than PASS and FAIL and rows
// without a valid time.
const QString kOthers
    = QStringLiteral("INSERT INTO station_records (station, store, seq, time, time_text, result, month) "
                     "SELECT 'press-05', '00000000-0000-0000-0000-000000000005', g, t, 'x', "
                     "(ARRAY['PASS', 'FAIL', 'ERROR', NULL])[1 + g % 4], "
                     "coalesce(date_trunc('month', t)::date, '0001-01-01') FROM generate_series(1, 500) g, "
                     "LATERAL (SELECT CASE WHEN g % 7 = 0 THEN NULL ELSE localtimestamp - g * interval '7 min' END) "
                     "AS x(t)");

} // namespace

class TestServerCounts : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TARNWICK_START_TEST_SERVER(cluster_);
        QVERIFY2(cluster_.makeRoles({kStation}, {kEngineer}), qPrintable(cluster_.error()));
    }

    void init()
    {
        QVERIFY2(cluster_.freshDatabase(kDatabase), qPrintable(cluster_.error()));
        query(QStringLiteral("INSERT INTO station_logins VALUES ('%1', 'press-04'), ('%1', 'press-05')").arg(kStation),
              kDatabase);
    }

    void yieldEqualsTheRecordsAfterFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("a stream of batches") << QStringLiteral("stream");
        QTest::newRow("a batch sent again") << QStringLiteral("again");
        QTest::newRow("resent after a restore of the whole database") << QStringLiteral("restore");
        QTest::newRow("resent after the table was emptied") << QStringLiteral("truncate");
        QTest::newRow("a restore of the records alone, then counted again") << QStringLiteral("records");
    }

    void yieldEqualsTheRecordsAfterFaults()
    {
        QFETCH(QString, fault);
        Station s;
        auto startLink = [&] {
            auto link = std::make_unique<CentralLink>(
                configFor(cluster_.conninfo(kStation, kDatabase), QStringLiteral("press-04")), s.store.connection(),
                s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
            return link;
        };
        auto link = startLink();
        std::int32_t written = 0;
        auto write = [&](int commits, int rows) {
            for (int i = 0; i < commits; ++i) {
                if (!s.write(written, rows))
                    return false;
                written += rows;
            }
            return true;
        };
        auto allThere = [&] {
            return cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'press-04'"),
                                   kDatabase);
        };
        query(kOthers, kDatabase);
        QVERIFY(write(4, 25));
        QTRY_COMPARE_WITH_TIMEOUT(allThere(), std::int64_t(written), 30000);
        QVERIFY(yieldIsTheRecords());

        const QString dump = QDir(cluster_.path()).filePath(QStringLiteral("counts.dump"));
        if (fault == QLatin1String("restore") || fault == QLatin1String("records"))
            QVERIFY2(cluster_.tool(QStringLiteral("pg_dump"),
                                   {QStringLiteral("-Fc"), QStringLiteral("-f"), dump, kDatabase}),
                     qPrintable(cluster_.error()));
        QVERIFY(write(6, 25));
        QTRY_COMPARE_WITH_TIMEOUT(allThere(), std::int64_t(written), 30000);

        if (fault == QLatin1String("again")) {
            // As the station sends a batch whose commit it never heard of: the
            // same rows, then more rows after them, into the table of its
            // session and on with ON CONFLICT, as the station's login.
            const QString batch = QStringLiteral(
                "BEGIN; CREATE TEMP TABLE batch ON COMMIT DROP AS "
                "SELECT 'press-04'::text AS station, '00000000-0000-0000-0000-000000000004'::uuid AS store, g AS seq, "
                "localtimestamp - g * interval '3 min' AS time, (ARRAY['PASS', 'FAIL', 'ERROR'])[1 + g % 3] AS result "
                "FROM generate_series(1, %1) g; "
                "INSERT INTO station_records (station, store, seq, time, result, month) "
                "SELECT *, date_trunc('month', time)::date FROM batch "
                "ON CONFLICT DO NOTHING; COMMIT");
            for (const int rows : {200, 200, 300, 300}) {
                const SqlAnswer a = runAs(cluster_.conninfo(kStation, kDatabase), batch.arg(rows));
                QVERIFY2(a.ok, qPrintable(a.error));
            }
            QCOMPARE(cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE store = "
                                                    "'00000000-0000-0000-0000-000000000004'"),
                                     kDatabase),
                     std::int64_t(300));
        } else if (fault == QLatin1String("restore")) {
            // Over the table, in one transaction, beside the station's session.
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   {QStringLiteral("--clean"), QStringLiteral("--single-transaction"),
                                    QStringLiteral("-d"), kDatabase, dump}),
                     qPrintable(cluster_.error()));
            QCOMPARE(allThere(), std::int64_t(100));
            QVERIFY(yieldIsTheRecords());
        } else if (fault == QLatin1String("truncate")) {
            query(QStringLiteral("TRUNCATE station_records"), kDatabase);
            QVERIFY(yieldIsTheRecords());
        } else if (fault == QLatin1String("records")) {
            // The DBA empties the table and loads the records of the dump
            // alone, without the triggers: the counts then tell of nothing
            // the table holds, until they are counted again.
            link.reset();
            query(QStringLiteral("TRUNCATE station_records"), kDatabase);
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   QStringList {QStringLiteral("--data-only"), QStringLiteral("--disable-triggers"),
                                                QStringLiteral("-d"), kDatabase, dump}
                                       + cluster_.recordTablesIn(dump)),
                     qPrintable(cluster_.error()));
            QCOMPARE(allThere(), std::int64_t(100));
            QVERIFY(!yieldIsTheRecords(false));
            QVERIFY2(
                cluster_.psql(kDatabase,
                              {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral(TARNWICK_REBUILD_COUNTS)}),
                qPrintable(cluster_.error()));
            QVERIFY(yieldIsTheRecords());
            link = startLink();
        }

        // The station goes on; what the server lost is sent again (after a
        // restore found; an emptied table holds no row to tell of the ones
        // before, so what it gets again is the forwarder's business, and
        // the counts must match whatever it holds).
        const std::int32_t before = written;
        QVERIFY(write(2, 25));
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(
                QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'press-04' AND reading0 >= %1")
                    .arg(before),
                kDatabase),
            std::int64_t(50), 60000);
        if (fault != QLatin1String("truncate"))
            QTRY_COMPARE_WITH_TIMEOUT(allThere(), std::int64_t(written + (fault == QLatin1String("again") ? 300 : 0)),
                                      60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        QVERIFY(yieldIsTheRecords());
    }

    // Sessions inserting at once into the same stations' hours, in every
    // order, each batch partly rows already held: no deadlock, no count
    // lost or doubled. Each session its own store, as each station's rows
    // are its own: two sessions inserting the same keys in opposite orders
    // would deadlock on the table's key, counts or none.
    void stationsInsertingAtOnce()
    {
        const QString script = QDir(cluster_.path()).filePath(QStringLiteral("batches.sql"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(
            "\\set station random(4, 5)\n"
            "\\set first random(1, 3000)\n"
            "\\set shift random(0, 40)\n"
            "INSERT INTO station_records (station, store, seq, time, result, month) "
            "SELECT 'press-0' || :station, ('00000000-0000-0000-0000-' || lpad(:client_id::text, 12, '0'))::uuid, "
            ":first + g, t, (ARRAY['PASS', 'FAIL', 'ERROR'])[1 + g % 3], date_trunc('month', t)::date "
            "FROM generate_series(0, 39) g, "
            "LATERAL (SELECT localtimestamp - ((:shift + g * 7) % 48) * interval '1 hour') AS x(t) "
            "ORDER BY random() ON CONFLICT DO NOTHING;\n");
        file.close();
        QVERIFY2(cluster_.tool(QStringLiteral("pgbench"),
                               {QStringLiteral("-U"), kStation, QStringLiteral("-n"), QStringLiteral("-c"),
                                QStringLiteral("8"), QStringLiteral("-j"), QStringLiteral("4"), QStringLiteral("-t"),
                                QStringLiteral("150"), QStringLiteral("-f"), script, kDatabase}),
                 qPrintable(cluster_.error()));
        QVERIFY(cluster_.number(QStringLiteral("SELECT count(*) FROM station_records"), kDatabase) > 3000);
        QVERIFY(yieldIsTheRecords());
    }

    void stationsNeedNoRightOnTheCounts_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("sqlstate"); // empty: allowed
        const QString denied = QStringLiteral("42501");
        QTest::newRow("station's insert is counted")
            << kStation
            << "INSERT INTO station_records (station, store, seq, time, result, month) "
               "VALUES ('press-04', gen_random_uuid(), 1, localtimestamp, 'PASS', date_trunc('month', localtimestamp)) "
               "ON CONFLICT DO NOTHING"
            << QString();
        QTest::newRow("station may not read the counts")
            << kStation << "SELECT count(*) FROM station_hourly_counts" << denied;
        QTest::newRow("station may not add to the counts")
            << kStation << "INSERT INTO station_hourly_counts VALUES ('press-04', localtimestamp, 1, 1, 0)" << denied;
        QTest::newRow("station may not change the counts")
            << kStation << "UPDATE station_hourly_counts SET passed = 0" << denied;
        QTest::newRow("station may not empty the counts") << kStation << "DELETE FROM station_hourly_counts" << denied;
        QTest::newRow("engineer reads the counts")
            << kEngineer << "SELECT count(*) FROM station_hourly_counts" << QString();
        QTest::newRow("engineer reads the hourly yield")
            << kEngineer << "SELECT count(*) FROM station_hourly_yield" << QString();
        QTest::newRow("engineer may not change the counts")
            << kEngineer << "UPDATE station_hourly_counts SET passed = 0" << denied;
    }

    void stationsNeedNoRightOnTheCounts()
    {
        QFETCH(QString, role);
        QFETCH(QString, sql);
        QFETCH(QString, sqlstate);
        query(kOthers, kDatabase);
        const SqlAnswer a = runAs(cluster_.conninfo(role, kDatabase), sql);
        if (sqlstate.isEmpty())
            QVERIFY2(a.ok, qPrintable(a.error));
        else
            QCOMPARE(a.sqlstate, sqlstate);
        QVERIFY(yieldIsTheRecords());
        if (role == kEngineer && sql.contains(u"SELECT"))
            QVERIFY(a.rows.at(0).at(0).toLongLong() > 50);
    }

    // A station's login that may create tables and finds none makes the
    // counts, their triggers and the view with the table, in its one
    // transaction; it owns them all, so its functions run as itself.
    void programMakingItsTableKeepsTheCounts()
    {
        const QString db = QStringLiteral("line_own");
        query(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db), QStringLiteral("postgres"));
        query(QStringLiteral("CREATE DATABASE %1").arg(db), QStringLiteral("postgres"));
        query(QStringLiteral("GRANT CREATE ON SCHEMA public TO %1").arg(kStation), db);
        Station s;
        auto link
            = std::make_unique<CentralLink>(configFor(cluster_.conninfo(kStation, db), QStringLiteral("press-04")),
                                            s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
        QVERIFY(s.write(0, 30));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        const QString owners = QStringLiteral(
            "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname IN ('station_records', "
            "'station_hourly_counts', 'station_hourly_yield') UNION "
            "SELECT pg_get_userbyid(proowner) FROM pg_proc WHERE proname LIKE 'station_hourly_counts_%' AND prosecdef");
        bool ok = false;
        QCOMPARE(lines(cluster_.query(owners, &ok, db)), kStation);
        const QString own = cluster_.conninfo(kStation, db);
        auto matches = [&] {
            const SqlAnswer view = runAs(own, ServerCluster::kYieldFromView);
            const SqlAnswer grouped = runAs(own, ServerCluster::kYieldGrouped);
            return view.ok && grouped.ok && lines(view.rows) == lines(grouped.rows)
                && lines(runAs(own, QStringLiteral("SELECT coalesce(sum(records), 0) FROM station_hourly_yield")).rows)
                == lines(runAs(own, QStringLiteral("SELECT count(*) FROM station_records")).rows);
        };
        QVERIFY(matches());
        QCOMPARE(lines(runAs(own, QStringLiteral("SELECT sum(records) FROM station_hourly_yield")).rows),
                 QStringLiteral("30"));
        // Its owner empties it: no counts left, and the rows sent since are counted.
        QVERIFY(runAs(own, QStringLiteral("TRUNCATE station_records")).ok);
        QVERIFY(matches());
        QVERIFY(s.write(30, 10));
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE reading0 >= 30"), db),
            std::int64_t(10), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        QVERIFY(matches());
    }

private:
    // The yield as the engineer reads it, against the engineer's GROUP BY
    // over the records; told unless quiet.
    bool yieldIsTheRecords(bool tell = true) { return cluster_.yieldIsTheRecords(kEngineer, kDatabase, tell); }

    void query(const QString& sql, const QString& dbname)
    {
        QVERIFY2(cluster_.exec(sql, dbname), qPrintable(cluster_.error()));
    }

    ServerCluster cluster_;
};

QTEST_GUILESS_MAIN(TestServerCounts)
#include "test_server_counts.moc"
