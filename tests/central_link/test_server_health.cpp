// What the server's engineer sees of the stations against a real PostgreSQL
// server of the test's own: each station's row of station_status kept fresh
// while it is idle, its session named after it, the moment of each row's
// local commit (none for rows put aside in a rescue store), and a server log
// without protocol errors when a station quits in the middle of a batch.

#include <csignal>
#include <ctime>

#include <atomic>
#include <memory>
#include <thread>

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimeZone>
#include <QtTest>

#include "central_link/central_config.h"
#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "server_fixture.h"
#include "station_fixture.h"
#include "store/record_store.h"
#include "store/rescue_store.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// The 1 s and 300 ms intervals come round many times within the 30 s that the tests wait for each
// effect. quittingMidCopyLeavesTheServerLogClean sets both back to an hour.
ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(20000ms);
    o.lostCheck = 1000ms;
    o.healthInterval = 300ms;
    return o;
}

// station_records as a version before the moment of the local commit made it.
constexpr const char* kOlderTable
    = "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
      "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
      "received_at timestamptz default now(), primary key (station, store, seq))";
// station_status as a version before the mark of a clean stop made it.
constexpr const char* kOlderStatus
    = "CREATE TABLE station_status (station text primary key, store uuid, host text, program_version text, "
      "time_zone text, last_contact timestamptz, rows_waiting bigint, last_seq bigint, updated_at timestamptz)";

// Bytes the server has not read yet on its established TCP connections.
std::int64_t unreadByServer(int port)
{
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    if (!tcp.open(QIODevice::ReadOnly))
        return -1;
    std::int64_t unread = 0;
    const QByteArray local = QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : tcp.readAll().split('\n')) {
        // sl local_address rem_address st tx_queue:rx_queue ...
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 4 && f.at(1).endsWith(local) && f.at(3) == "01")
            unread += f.at(4).mid(f.at(4).indexOf(':') + 1).toLongLong(nullptr, 16);
    }
    return unread;
}

} // namespace

class TestServerHealth : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TARNWICK_START_TEST_SERVER(cluster_); }

    // Qt Test runs this before every data row as well, so the second row of
    // stationStatusKeptFreshWhileIdle can create its older table without meeting the one made in
    // the first. IF EXISTS covers the first run, when there is nothing to drop.
    void init()
    {
        bool ok = false;
        cluster_.query(QStringLiteral("DROP TABLE IF EXISTS station_records, station_status CASCADE"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
    }

    // Runs after a failed test too. A check that fails between SIGSTOP and SIGCONT returns early
    // and would leave a server process stopped for the tests after it. SIGCONT does nothing to a
    // process that is already running.
    void cleanup() { cluster_.signalAll(SIGCONT); }

    void stationStatusKeptFreshWhileIdle_data()
    {
        QTest::addColumn<bool>("olderTable");
        QTest::addColumn<bool>("olderStatus");
        QTest::newRow("tables made by the station") << false << false;
        QTest::newRow("station_records of an older version") << true << false;
        QTest::newRow("station_status of an older version") << false << true;
    }

    void stationStatusKeptFreshWhileIdle()
    {
        QFETCH(bool, olderTable);
        QFETCH(bool, olderStatus);
        if (olderTable) {
            bool ok = false;
            cluster_.query(QString::fromLatin1(kOlderTable), &ok);
            QVERIFY2(ok, qPrintable(cluster_.error()));
        }
        if (olderStatus) {
            bool ok = false;
            cluster_.query(QString::fromLatin1(kOlderStatus), &ok);
            QVERIFY2(ok, qPrintable(cluster_.error()));
        }
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-h")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 5));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number("SELECT last_seq FROM station_status WHERE station = 'st-h' AND rows_waiting = 0"),
            std::int64_t(5), 30000);
        const auto row = cluster_.query(
            QStringLiteral("SELECT store, host, program_version, time_zone, updated_at, "
                           "abs(extract(epoch FROM last_contact - updated_at)) < 60 FROM station_status"));
        QCOMPARE(row.size(), std::size_t(1));
        QCOMPARE(row[0].at(0), storeIdentity(s.store.connection()));
        QCOMPARE(row[0].at(1), QSysInfo::machineHostName());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(row[0].at(2)).hasMatch(),
                 qPrintable(row[0].at(2)));
        QCOMPARE(row[0].at(3), QString::fromUtf8(QTimeZone::systemTimeZoneId()));
        QCOMPARE(row[0].at(5), QStringLiteral("t"));
        // Nothing more to send, and the row still moves on.
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(
                QStringLiteral("SELECT count(*) FROM station_status WHERE updated_at > '%1'").arg(row[0].at(4))),
            std::int64_t(1), 30000);
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-h'"), std::int64_t(5));
        QCOMPARE(cluster_.number("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                                 "'station_records' AND column_name = 'recorded_at'"),
                 std::int64_t(olderTable ? 0 : 1));
        QCOMPARE(cluster_
                     .query(QStringLiteral("SELECT string_agg(column_name, ',' ORDER BY column_name) FROM "
                                           "information_schema.columns WHERE table_name = 'station_status' "
                                           "AND column_name IN ('state', 'stopped_at')"))
                     .at(0)
                     .at(0),
                 olderStatus ? QString() : QStringLiteral("state,stopped_at"));
        if (!olderStatus)
            QCOMPARE(cluster_.query(QStringLiteral("SELECT state FROM station_status")).at(0).at(0),
                     QStringLiteral("running"));
    }

    void stationStatusKeptFreshAfterItWasGoneAWhile()
    {
        // As a restore that drops and makes the tables again beside the
        // station's session leaves it: the health row refused for a while,
        // the rows going on.
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-g")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 5));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT last_seq FROM station_status WHERE station = 'st-g'"),
                                  std::int64_t(5), 30000);
        const QString session
            = cluster_
                  .query(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = 'tarnwick:st-g'"))
                  .at(0)
                  .at(0);
        QFile log(cluster_.path() + QStringLiteral("/server.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const qint64 logStart = log.size();
        bool ok = false;
        cluster_.query(QStringLiteral("ALTER TABLE station_status RENAME TO station_status_away"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QTRY_VERIFY_WITH_TIMEOUT(
            log.seek(logStart) && log.readAll().contains("relation \"station_status\" does not exist"), 30000);
        QVERIFY(s.write(5, 5));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g'"),
                                  std::int64_t(10), 30000);
        cluster_.query(QStringLiteral("ALTER TABLE station_status_away RENAME TO station_status"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        const QString back = cluster_.query(QStringLiteral("SELECT now()")).at(0).at(0);
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(
                QStringLiteral("SELECT last_seq FROM station_status WHERE station = 'st-g' AND updated_at > '%1'")
                    .arg(back)),
            std::int64_t(10), 30000);
        // In the same session all along.
        QCOMPARE(cluster_
                     .query(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE application_name = "
                                           "'tarnwick:st-g'"))
                     .at(0)
                     .at(0),
                 session);
    }

    void applicationNameNamesTheStation_data()
    {
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<QString>("shown");
        QTest::newRow("station") << "line-3"
                                 << ""
                                 << "tarnwick:line-3";
        QTest::newRow("set in conninfo") << "line-3"
                                         << " application_name=press7"
                                         << "press7";
        QTest::newRow("not ASCII, long") << QString::fromUtf8("Größe-") + QString(70, u'x') << ""
                                         << QStringLiteral("tarnwick:Gr??e-") + QString(63 - 15, u'x');
    }

    void applicationNameNamesTheStation()
    {
        QFETCH(QString, station);
        QFETCH(QString, extra);
        QFETCH(QString, shown);
        Station s;
        // The extra text is joined straight onto the conninfo, hence its leading space in the data
        // row. A name set there wins over the one made from the station.
        CentralLink link(configFor(cluster_.conninfo() + extra, station), s.store.connection(), s.path(),
                         quickOptions());
        QVERIFY(s.write(0, 2));
        // Nothing connects rowsAppended to the link in this test, so it is woken by hand once the
        // rows are there.
        link.wake();
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        // Leaves out the session asking the question and sessions without a name. string_agg joins
        // the rest with commas, so a match also means that exactly one named session is open. The
        // compare is retried because the session of the previous data row may still be closing.
        const QString sessions = QStringLiteral("SELECT string_agg(application_name, ',') FROM pg_stat_activity "
                                                "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid() "
                                                "AND application_name <> ''");
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.query(sessions).at(0).at(0), shown, 30000);
    }

    void recordedAtForLiveRowsOnly()
    {
        Station s;
        QVERIFY(s.write(100, 3)); // kept before the first forwarding
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-r")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        // Ten separate writes, seq 4 to 13, after the three that were there before the link.
        for (int i = 0; i < 10; ++i)
            QVERIFY(s.write(i, 1));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(13), 30000);
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE seq <= 3 AND recorded_at IS NULL"),
                 std::int64_t(3));
        // Committed a moment before the server received it, to the millisecond.
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE seq > 3 AND recorded_at <= received_at "
                                 "AND received_at - recorded_at < interval '1 minute' "
                                 "AND date_trunc('milliseconds', recorded_at) = recorded_at"),
                 std::int64_t(10));
        // Guards against moments cut to whole seconds, which would pass the check above.
        // extract(microseconds) includes the seconds: 12.345 s gives 12345000, and the remainder
        // 345000 is the fraction. One row with a fraction is enough, as a single moment may fall
        // on a full second by chance.
        QVERIFY(cluster_.number("SELECT count(*) FROM station_records WHERE extract(microseconds FROM recorded_at) "
                                "% 1000000 <> 0")
                > 0);
        // Rows the server lost go again from the table of records, which
        // does not keep the moment.
        bool ok = false;
        // Both rows had a recorded_at until now. The count drops to 11 and returns to 13 only when
        // the link has noticed the gap and sent them again.
        cluster_.query(QStringLiteral("DELETE FROM station_records WHERE seq IN (5, 6)"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(13), 30000);
        QCOMPARE(cluster_
                     .query(QStringLiteral("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM station_records "
                                           "WHERE recorded_at IS NULL"))
                     .at(0)
                     .at(0),
                 QStringLiteral("1,2,3,5,6"));
    }

    void recordedAtNoneForRowsFromARescueStore()
    {
        Station s;
        {
            // Put aside beside record.db by an earlier run.
            RescueStore aside
                = RescueStore::create(s.dir.path(), QString(), s.path(),
                                      RescueStore::columnsOf(s.store.connection(), QStringLiteral("data")));
            aside.append(5, [](std::size_t r, std::vector<QVariant>& values) {
                values
                    = {QVariant(), QStringLiteral("20261222101500"), 100 + int(r), 0.5, 2, QStringLiteral("PASS"), 4};
            });
        }
        // As the station starts: the forwarder, then the rows put aside, while
        // a row of this run waits already (it goes in after them).
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-rescue")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        s.store.append(Readings {50, 123, 7, 0, 16});
        const QStringList found = RescueStore::findIn({s.dir.path()});
        QCOMPARE(found.size(), qsizetype(1));
        s.store.addRescueStore(RescueStore::open(found.first()));
        QTRY_COMPARE_WITH_TIMEOUT(s.store.waitingCount(), std::int64_t(0), 30000);
        QVERIFY(s.write(0, 3));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-rescue'"),
                                  std::int64_t(9), 30000);
        QCOMPARE(cluster_
                     .query(QStringLiteral("SELECT string_agg(reading0::text, ',' ORDER BY seq) FROM station_records "
                                           "WHERE recorded_at IS NULL"))
                     .at(0)
                     .at(0),
                 QStringLiteral("100,101,102,103,104"));
        QCOMPARE(cluster_
                     .query(QStringLiteral("SELECT string_agg(reading0::text, ',' ORDER BY seq) FROM station_records "
                                           "WHERE recorded_at <= received_at "
                                           "AND received_at - recorded_at < interval '1 minute'"))
                     .at(0)
                     .at(0),
                 QStringLiteral("50,0,1,2"));
    }

    void olderOutboxUpgradedInPlace()
    {
        Station s;
        {
            // The outbox as a version before the moment of the local commit
            // left it, with two rows waiting.
            prepareOutbox(s.store.connection());
            // Goes before the column and the inserts, so that the two rows reach central_outbox
            // only through the INSERT written out below.
            s.store.connection().exec("DROP TRIGGER temp.central_outbox_feed");
            s.store.connection().exec("ALTER TABLE central_outbox DROP COLUMN recorded_at");
            s.store.connection().exec("INSERT INTO data (time, reading0) VALUES ('20261222063001', 1), "
                                      "('20261222063002', 2)");
            s.store.connection().exec("INSERT INTO central_outbox (seq, time, reading0) SELECT _rowid_, time, "
                                      "reading0 FROM data");
            // The rowids 1 and 2 of a new table became the seq of the waiting rows, so the next
            // free one is 3. The two rows written after the upgrade get 3 and 4.
            s.store.connection().exec("UPDATE central_store SET next_seq = 3");
        }
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-o")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(10, 2));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(4), 30000);
        // The waiting rows arrive without a moment, since none was kept for them, and the upgrade
        // does not make one up.
        QCOMPARE(cluster_
                     .query(QStringLiteral("SELECT string_agg(seq || ':' || (recorded_at IS NOT NULL), ',' "
                                           "ORDER BY seq) FROM station_records"))
                     .at(0)
                     .at(0),
                 QStringLiteral("1:false,2:false,3:true,4:true"));
    }

    void quittingMidCopyLeavesTheServerLogClean()
    {
        ForwarderOptions options = quickOptions();
        // Nothing but the batch goes to the stopped server process.
        options.healthInterval = std::chrono::hours(1);
        options.lostCheck = std::chrono::hours(1);
        Station s;
        // Over TCP, where the kernel shows what waits unread for the server.
        auto link = std::make_unique<CentralLink>(configFor(cluster_.tcpConninfo(), QStringLiteral("st-q")),
                                                  s.store.connection(), s.path(), options);
        connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link->status().state, ServerState::UpToDate, 30000);
        const std::int64_t backend
            = cluster_.number("SELECT pid FROM pg_stat_activity WHERE application_name = 'tarnwick:st-q'");
        QVERIFY(backend > 0);
        QFile log(cluster_.path() + QStringLiteral("/server.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const qint64 logStart = log.size();

        // The station asks for a COPY the server has not begun when it quits.
        QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
        QVERIFY(s.write(10, 500));
        QTRY_COMPARE_WITH_TIMEOUT(link->status().state, ServerState::Sending, 30000);
        // "Sending" comes before the request: the quit waits until the
        // request is on its way, unread by the stopped server.
        QTRY_VERIFY_WITH_TIMEOUT(unreadByServer(cluster_.port()) > 0, 30000);
        std::atomic<bool> quitting {false};
        std::thread resume([&] {
            while (!quitting.load())
                std::this_thread::sleep_for(10ms);
            // Only to let the quit begin first; either order ends well.
            std::this_thread::sleep_for(500ms);
            ::kill(pid_t(backend), SIGCONT);
        });
        quitting = true;
        link.reset();
        resume.join();
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(backend)),
            std::int64_t(0), 30000);

        log.seek(logStart);
        const QString written = QString::fromUtf8(log.readAll());
        for (const char* noise : {"unexpected message type 0x58", "protocol synchronization was lost",
                                  "unexpected EOF on client", "could not send data to client"})
            QVERIFY2(!written.contains(QLatin1String(noise)), qPrintable(written));
        QVERIFY2(written.contains(QLatin1String("COPY from stdin failed: the station gave up this batch")),
                 qPrintable(written));

        // Nothing was lost on the way: the next start sends the batch.
        CentralLink again(configFor(cluster_.conninfo(), QStringLiteral("st-q")), s.store.connection(), s.path(),
                          quickOptions());
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-q'"),
                                  std::int64_t(510), 30000);
    }

private:
    PgCluster cluster_;
};

int main(int argc, char** argv)
{
    // A zone that is not UTC, as the machine's is: a moment written in local
    // time with a Z would then be hours off. POSIX zone rules need no time
    // zone database: 5:45 east of UTC, no summer time.
    qputenv("TZ", "TWK-05:45");
    ::tzset();
    QCoreApplication app(argc, argv);
    TestServerHealth test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_server_health.moc"
