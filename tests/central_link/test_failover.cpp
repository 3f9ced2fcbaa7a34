// The forwarder against a primary and its standby of the test's own: a
// failover to a standby that lagged, then the old primary back at the head of
// the host list. Every row the station kept ends on the new primary, once.

#include <QtTest>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "pg_cluster.h"
#include "station_fixture.h"
#include "store/record_store.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// Starts a replicating pair of PostgreSQL servers, feeds numbered rows to the forwarder and counts
// what reaches each server while the roles change. Row n carries reading n and sequence number n +
// 1, so the two ordered lists read back through column() show a lost, doubled or reordered row at
// once. The steps depend on their order: the standby must hold the first rows before it stops, the
// primary the next ones before it is killed, and the standby must be promoted before it can take
// new rows.
ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(5000ms);
    return o;
}

// A failed query logs a warning and leaves the list empty or short, so the caller's comparison is
// what fails the test.
std::vector<std::int64_t> column(PgCluster& cluster, const QString& sql)
{
    bool ok = false;
    std::vector<std::int64_t> out;
    for (const QStringList& row : cluster.query(sql, &ok))
        out.push_back(row.at(0).toLongLong());
    if (!ok)
        qWarning("%s", qPrintable(cluster.error()));
    return out;
}

} // namespace

class TestFailover : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (PgCluster::binDir().isEmpty())
            QSKIP("no PostgreSQL server under /usr/lib/postgresql");
        QVERIFY2(pair_.start(), qPrintable(pair_.error()));
    }

    void failoverToALaggingStandbyThenTheOldPrimaryBack()
    {
        Station s;
        CentralConfig config;
        config.conninfo = pair_.hostList();
        config.station = QStringLiteral("st-f");
        // Declared after the station, so it is destroyed before the store whose connection it was
        // given.
        CentralLink link(config, s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        const QString count = QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'st-f'");

        QVERIFY(s.write(0, 100));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pair_.standby.number(count), std::int64_t(100), 30000);

        // From here the standby lags: rows the primary acknowledges never reach it.
        QVERIFY2(pair_.standby.stop(), qPrintable(pair_.standby.error()));
        QVERIFY(s.write(100, 100));
        QTRY_COMPARE_WITH_TIMEOUT(pair_.primary.number(count), std::int64_t(200), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        pair_.primary.kill();
        QVERIFY2(pair_.standby.start(), qPrintable(pair_.standby.error()));
        QVERIFY2(pair_.standby.promote(), qPrintable(pair_.standby.error()));
        // The primary died with 200 rows and the promoted standby has 100: rows 100 to 199, though
        // acknowledged, now have to come from the station again.
        QCOMPARE(pair_.standby.number(count), std::int64_t(100));

        QVERIFY(s.write(200, 50));
        // 250 is the 100 replicated rows, the 100 sent again and the 50 just written.
        QTRY_COMPARE_WITH_TIMEOUT(pair_.standby.number(count), std::int64_t(250), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(column(pair_.standby,
                        QStringLiteral("SELECT reading0 FROM station_records WHERE station = 'st-f' ORDER BY seq")),
                 range(0, 250));
        QCOMPARE(column(pair_.standby,
                        QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-f' ORDER BY seq")),
                 range(1, 250));

        // The old primary starts again read-write, first in the list; the
        // station's next session must not go there.
        QVERIFY2(pair_.primary.start(), qPrintable(pair_.primary.error()));
        bool ok = false;
        // Ends the forwarder's open session so that it must go through the host list again; left
        // connected, it would stay on the promoted server and the list's order would not be
        // tested.
        pair_.standby.query(
            QStringLiteral(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE 'tarnwick:%'"),
            &ok);
        QVERIFY2(ok, qPrintable(pair_.standby.error()));
        QVERIFY(s.write(250, 50));
        QTRY_COMPARE_WITH_TIMEOUT(pair_.standby.number(count), std::int64_t(300), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(column(pair_.standby,
                        QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-f' ORDER BY seq")),
                 range(1, 300));
        // Still the 200 rows from before the kill: nothing written since went to the old primary.
        QCOMPARE(pair_.primary.number(count), std::int64_t(200));
    }

private:
    PgPair pair_;
};

QTEST_GUILESS_MAIN(TestFailover)
#include "test_failover.moc"
