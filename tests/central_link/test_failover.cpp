// The forwarder against a primary and its standby of the test's own: a
// failover to a standby that lagged, then the old primary back at the head of
// the host list. Every row the station kept ends on the new primary, once.

#include <QFile>
#include <QtTest>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "server_fixture.h"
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
        QCOMPARE(pair_.standby.number(count), std::int64_t(100));

        QVERIFY(s.write(200, 50));
        QTRY_COMPARE_WITH_TIMEOUT(pair_.standby.number(count), std::int64_t(250), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(pair_.standby.numbersOf(
                     QStringLiteral("SELECT reading0 FROM station_records WHERE station = 'st-f' ORDER BY seq")),
                 range(0, 250));
        QCOMPARE(pair_.standby.numbersOf(
                     QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-f' ORDER BY seq")),
                 range(1, 250));

        // The old primary starts again read-write, first in the list; the
        // station's next session must not go there.
        QVERIFY2(pair_.primary.start(), qPrintable(pair_.primary.error()));
        bool ok = false;
        pair_.standby.query(
            QStringLiteral(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE 'tarnwick:%'"),
            &ok);
        QVERIFY2(ok, qPrintable(pair_.standby.error()));
        QVERIFY(s.write(250, 50));
        QTRY_COMPARE_WITH_TIMEOUT(pair_.standby.number(count), std::int64_t(300), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(pair_.standby.numbersOf(
                     QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-f' ORDER BY seq")),
                 range(1, 300));
        QCOMPARE(pair_.primary.number(count), std::int64_t(200));
    }

    void aServerRestoredBeforeTheFailoverIsTakenOnceAccepted()
    {
        PgPair pair;
        QVERIFY2(pair.start(), qPrintable(pair.error()));
        QVERIFY(runFile(pair.primary, QStringLiteral(TARNWICK_SERVER_SCHEMA)));
        // An acceptance from before the failover, as a backup of the old
        // primary would hold it too: it must not let the old primary back.
        QVERIFY(runFile(pair.primary, QStringLiteral(TARNWICK_ACCEPT_RESTORE)));
        Station s;
        CentralConfig config;
        config.conninfo = pair.hostList();
        config.station = QStringLiteral("st-r");
        CentralLink link(config, s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        const QString count = QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'st-r'");

        QVERIFY(s.write(0, 100));
        QTRY_COMPARE_WITH_TIMEOUT(pair.standby.number(count), std::int64_t(100), 30000);
        // The backup the engineer will restore: the standby's data as it is now.
        QVERIFY2(pair.standby.stop(), qPrintable(pair.standby.error()));
        QVERIFY2(pair.standby.keepDataDirectory(), qPrintable(pair.standby.error()));
        QVERIFY2(pair.standby.start(), qPrintable(pair.standby.error()));
        QVERIFY(s.write(100, 50));
        QTRY_COMPARE_WITH_TIMEOUT(pair.standby.number(count), std::int64_t(150), 30000);

        // The failover, and rows on the new timeline.
        pair.primary.kill();
        QVERIFY2(pair.standby.promote(), qPrintable(pair.standby.error()));
        QVERIFY(s.write(150, 50));
        QTRY_COMPARE_WITH_TIMEOUT(pair.standby.number(count), std::int64_t(200), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0), 30000);

        // The new primary restored from the backup: timeline 1 again, with
        // the first 100 rows only.
        QVERIFY2(pair.standby.stop(), qPrintable(pair.standby.error()));
        QVERIFY2(pair.standby.putBackDataDirectory(), qPrintable(pair.standby.error()));
        QVERIFY(QFile::remove(pair.standby.dataDir() + QStringLiteral("/standby.signal")));
        QVERIFY2(pair.standby.start(), qPrintable(pair.standby.error()));
        QTRY_COMPARE_WITH_TIMEOUT(pair.standby.number(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE "
                                                                     "application_name = 'tarnwick:st-r'")),
                                  std::int64_t(0), 30000);
        QVERIFY(s.write(200, 10));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link.status()),
                                  QStringLiteral("Server is an old primary: not written to (see README: restore), "
                                                 "10 row(s) waiting"),
                                  60000);
        QCOMPARE(pair.standby.number(count), std::int64_t(100));

        // The engineer's one step: every row the station kept reaches the
        // restored server, once.
        QVERIFY(runFile(pair.standby, QStringLiteral(TARNWICK_ACCEPT_RESTORE)));
        QTRY_COMPARE_WITH_TIMEOUT(pair.standby.number(count), std::int64_t(210), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(pair.standby.numbersOf(
                     QStringLiteral("SELECT reading0 FROM station_records WHERE station = 'st-r' ORDER BY seq")),
                 range(0, 210));
        QCOMPARE(pair.standby.numbersOf(
                     QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-r' ORDER BY seq")),
                 range(1, 210));
    }

private:
    // A file of sql/ as the owner runs it.
    static bool runFile(PgCluster& cluster, const QString& file)
    {
        return runPsql(cluster, QStringLiteral("postgres"), {QStringLiteral("-q"), QStringLiteral("-f"), file});
    }

    PgPair pair_;
};

QTEST_GUILESS_MAIN(TestFailover)
#include "test_failover.moc"
