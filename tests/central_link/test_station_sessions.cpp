// One session on the server for each station: a station started again after
// a kill ends the session its earlier run left behind, and stations that
// share a login never end each other's.

#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "pty.h"
#include "running_program.h"
#include "server_fixture.h"
#include "settings_text.h"
#include "station_fixture.h"
#include "store/record_store.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

bool commitRows(RecordStore& store, std::int32_t first, int count)
{
    for (int i = 0; i < count; ++i) {
        Readings r {};
        r[0] = first + i;
        store.append(r);
    }
    return store.commitPending();
}

} // namespace

class TestStationSessions : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TARNWICK_START_TEST_SERVER(cluster_); }

    void cleanup()
    {
        cluster_.query(QStringLiteral("ALTER SYSTEM RESET synchronous_standby_names"));
        cluster_.query(QStringLiteral("SELECT pg_reload_conf()"));
    }

    void aRestartEndsTheSessionAKilledRunLeftWaiting()
    {
        // Every commit waits for a synchronous standby that never comes, as
        // when the only one has died.
        bool ok = false;
        cluster_.query(QStringLiteral("ALTER SYSTEM SET synchronous_standby_names = 'ghost'"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        cluster_.query(QStringLiteral("SELECT pg_reload_conf()"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QVERIFY(cluster_.awaitCommitsWaiting());

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), dir.path());
        QVERIFY(!program.isEmpty());
        const QString station = QStringLiteral("press-07");
        QVERIFY(writeSettings(dir.path(), centralSettings(cluster_.conninfo(), station)));
        const QString waiting
            = QStringLiteral("SELECT pid FROM pg_stat_activity "
                             "WHERE application_name = 'tarnwick:press-07' AND wait_event = 'SyncRep'");
        QString earlier;
        {
            RunningProgram run(program);
            run.unsetEnvironment(QStringLiteral("TARNWICK_CENTRAL"));
            QVERIFY2(run.start(), qPrintable(run.errorString()));
            QVERIFY2(run.waitForPort(), "the program ended at start-up or never set its port up");
            // Frames until a commit of the station's waits for the standby.
            QDeadlineTimer deadline(60000);
            for (std::uint16_t n = 0; earlier.isEmpty() && !deadline.hasExpired(); ++n) {
                QVERIFY(run.instrument().write(frame(n, 5, 0, 0, 9)));
                QThread::msleep(50);
                const auto rows = cluster_.query(waiting);
                if (!rows.empty())
                    earlier = rows.front().at(0);
            }
            QVERIFY2(!earlier.isEmpty(), "no commit of the station ever waited for the standby");
            run.kill();
        }
        // The killed run's session goes on waiting on the server, holding
        // the locks of the rows it was committing.
        QCOMPARE(cluster_.query(waiting).size(), std::size_t(1));

        // The station again, on the store the killed run left.
        RecordStore store;
        store.open(dir.path());
        QVERIFY(store.isOpen());
        ForwarderOptions options = quickForwarder(5000ms);
        CentralLink link(configFor(cluster_.conninfo(), station), store.connection(), storePath(dir.path()), options);
        connect(&store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(commitRows(store, 1000, 5));
        const QString sessions = QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                                "WHERE application_name = 'tarnwick:press-07'");
        const QString earlierThere
            = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(earlier);
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(earlierThere), std::int64_t(0), 30000);
        // Its new rows' commit is what waits now, and the status says so,
        // not that the server refused the rows.
        QTRY_VERIFY2_WITH_TIMEOUT(
            centralStatusText(link.status()).startsWith(QStringLiteral("Server: commit waiting ")),
            qPrintable(centralStatusText(link.status())), 30000);
        QCOMPARE(cluster_.number(sessions), std::int64_t(1));
    }

    void stationsSharingALoginKeepTheirSessions()
    {
        // Sessions the server ended at someone's request, so far.
        const QString ended
            = QStringLiteral("SELECT sessions_killed FROM pg_stat_database WHERE datname = current_database()");
        const std::int64_t endedBefore = cluster_.number(ended);
        QVERIFY(endedBefore >= 0);
        // Names the server's session list shows alike: "tarnwick:??".
        const std::vector<QString> names {QStringLiteral("站一"), QStringLiteral("站二"), QStringLiteral("station-3")};
        std::vector<std::unique_ptr<Station>> stores;
        std::vector<std::unique_ptr<CentralLink>> links;
        for (const QString& name : names) {
            stores.push_back(std::make_unique<Station>());
            links.push_back(std::make_unique<CentralLink>(configFor(cluster_.conninfo(), name),
                                                          stores.back()->store.connection(), stores.back()->path(),
                                                          quickForwarder(5000ms)));
            QVERIFY(stores.back()->write(0, 10));
            links.back()->wake();
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(links.back()->status()), QStringLiteral("Server: up to date"),
                                      30000);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            QVERIFY(stores[i]->write(10, 10));
            links[i]->wake();
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            QTRY_COMPARE_WITH_TIMEOUT(
                cluster_.number(
                    QStringLiteral("SELECT count(*) FROM station_records WHERE station = '%1'").arg(names[i])),
                std::int64_t(20), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(
                QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'tarnwick:%'")),
            std::int64_t(names.size()), 30000);
        QCOMPARE(cluster_.number(ended), endedBefore);
    }

private:
    PgCluster cluster_;
};

QTEST_MAIN(TestStationSessions)
#include "test_station_sessions.moc"
