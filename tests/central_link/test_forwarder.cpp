// The forwarder against a real PostgreSQL server of the test's own: every row
// of the outbox reaches the server once, through a server that is down, stops,
// is killed, falls silent or refuses the rows.

#include <csignal>

#include <QSignalSpy>
#include <QtTest>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "pg_cluster.h"
#include "store/record_store.h"
#include "station_fixture.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// Short waits so the faults pass quickly; the program's own are longer.
ForwarderOptions quickOptions()
{
    ForwarderOptions o;
    o.refusedRetry = 500ms;
    o.reconnectDelay = 200ms;
    o.replyTimeout = 2000ms;
    o.statementTimeout = 2000ms;
    o.batchGap = 20ms;
    o.batchRows = 1000;
    return o;
}

CentralConfig configFor(const QString& conninfo, const QString& station)
{
    CentralConfig c;
    c.conninfo = conninfo;
    c.station = station;
    return c;
}

} // namespace

class TestForwarder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!cluster_.init())
            QSKIP(qPrintable(cluster_.error()));
        QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
    }

    void init()
    {
        // Each case starts with a running server and no table on it.
        if (!cluster_.isRunning())
            QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        bool ok = false;
        cluster_.query(QStringLiteral("DROP TABLE IF EXISTS station_records; DROP ROLE IF EXISTS line_writer"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
    }

    void cleanup() { cluster_.signalAll(SIGCONT); }

    void forwardsEveryRowOnceWithItsValues()
    {
        Station s;
        QVERIFY(s.write(1000, 3)); // kept before the server was configured
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-a")), s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        for (int i = 0; i < 20; ++i)
            QVERIFY(s.write(i * 100, 100));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(2003), 30000);

        std::vector<std::int64_t> expected {1000, 1001, 1002};
        for (std::int64_t v : range(0, 2000))
            expected.push_back(v);
        QCOMPARE(serverReadings(QStringLiteral("st-a")), expected);
        QCOMPARE(serverSeqs(QStringLiteral("st-a")), range(1, 2003));
        QCOMPARE(cluster_.number(QStringLiteral("SELECT count(DISTINCT store) FROM station_records WHERE store = '%1'")
                                     .arg(storeIdentity(s.store.connection()))),
                 std::int64_t(1));
        // The values as the station stored them, and its local time read from the text.
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE reading1 = 12.3 AND reading2 = 7 "
                                 "AND reading4 = 16 AND result IN ('PASS', 'FAIL') "
                                 "AND to_char(time, 'YYYYMMDDHH24MISS') = time_text"),
                 std::int64_t(2003));
        QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0));
        QCOMPARE(link.status().waiting, std::int64_t(0));
        QCOMPARE(centralStatusText(link.status()), QStringLiteral("Server: up to date"));
    }

    void serverDownAtStartUp()
    {
        QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-b")), s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 50));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Unreachable, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(50), 15000);
        const QString text = centralStatusText(link.status());
        QVERIFY2(text.startsWith(QStringLiteral("Server unreachable: ")) && text.endsWith(QStringLiteral("50 row(s) waiting")),
                 qPrintable(text));
        // The operator's delete clears his table, not what the server is owed.
        DeleteAllRecords(s.store);
        QVERIFY(s.write(50, 50));
        QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(serverReadings(QStringLiteral("st-b")), range(0, 100));
        QCOMPARE(serverSeqs(QStringLiteral("st-b")), range(1, 100));
    }

    void serverGoneMidBatchAndBack_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("stopped") << false;
        QTest::newRow("killed") << true;
    }

    void serverGoneMidBatchAndBack()
    {
        QFETCH(bool, killed);
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-c")), s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        // Rows keep coming while the server goes, so some batch is under way when it does.
        std::int32_t next = 0;
        auto writeSome = [&](int commits) {
            for (int i = 0; i < commits; ++i) {
                QVERIFY(s.write(next, 200));
                next += 200;
                QCoreApplication::processEvents();
            }
        };
        writeSome(50);
        QTRY_VERIFY_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records") > 0, 30000);
        writeSome(50);
        if (killed) {
            cluster_.kill();
        } else {
            QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
        }
        writeSome(50);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Unreachable, 15000);
        QVERIFY(link.status().waiting > 0);
        writeSome(20);
        QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 60000);
        QCOMPARE(serverReadings(QStringLiteral("st-c")), range(0, next));
        QCOMPARE(serverSeqs(QStringLiteral("st-c")), range(1, next));
        QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0));
    }

    void refusedBatchIsKeptAndRetried()
    {
        bool ok = false;
        cluster_.query(QStringLiteral(
                           "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
                           "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
                           "received_at timestamptz default now(), primary key (station, store, seq)); "
                           "CREATE ROLE line_writer LOGIN; GRANT SELECT, INSERT ON station_records TO line_writer"),
                       &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        Station s;
        CentralLink link(configFor(cluster_.conninfo(QStringLiteral("line_writer")), QStringLiteral("st-d")), s.store.connection(),
                         s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(serverReadings(QStringLiteral("st-d")), range(0, 10));

        cluster_.query(QStringLiteral("REVOKE INSERT ON station_records FROM line_writer"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QVERIFY(s.write(10, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Refused, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(10), 15000);
        QVERIFY2(link.status().reason.contains(QStringLiteral("permission denied")), qPrintable(link.status().reason));
        QVERIFY(centralStatusText(link.status()).startsWith(QStringLiteral("Server refused the rows: ")));
        // Tried again and again, the rows still wait.
        QTest::qWait(1500);
        QCOMPARE(link.status().state, ServerState::Refused);
        QCOMPARE(columnOf(s.path(), "central_outbox", "reading0").size(), std::size_t(10));

        cluster_.query(QStringLiteral("GRANT INSERT ON station_records TO line_writer"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 15000);
        QCOMPARE(serverReadings(QStringLiteral("st-d")), range(0, 20));
        QCOMPARE(serverSeqs(QStringLiteral("st-d")), range(1, 20));
    }

    void silentServerEndsTheWait()
    {
        // Stopped processes keep their sockets open and answer nothing: no
        // reset ever comes, as with a cable cut somewhere between.
        Station s;
        CentralLink link(configFor(cluster_.tcpConninfo(), QStringLiteral("st-e")), s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 100));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        cluster_.signalAll(SIGSTOP);
        for (int i = 1; i <= 20; ++i)
            QVERIFY(s.write(i * 100, 100));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Unreachable, 20000);
        QVERIFY2(link.status().reason.contains(QStringLiteral("answer")), qPrintable(link.status().reason));
        cluster_.signalAll(SIGCONT);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(serverReadings(QStringLiteral("st-e")), range(0, 2100));
        QCOMPARE(serverSeqs(QStringLiteral("st-e")), range(1, 2100));
    }

    void valueNoColumnTakesGoesAsNull()
    {
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-f")), s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 2));
        // What another program may have left in a field of a kept table.
        s.store.append(TestRecordFields {QStringLiteral("yesterday"), QStringLiteral("many"), 1.5, {}, {}, {}});
        QVERIFY(s.store.commitPending());
        QVERIFY(s.write(2, 2));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-f'"), std::int64_t(5));
        const auto odd = cluster_.query(QStringLiteral("SELECT time IS NULL, time_text, reading0 IS NULL, reading1 "
                                                       "FROM station_records WHERE station = 'st-f' AND seq = 3"));
        QCOMPARE(odd.size(), std::size_t(1));
        QCOMPARE(odd[0], (QStringList {"t", "yesterday", "t", "1.5"}));
        QCOMPARE(link.status().emptied, std::uint64_t(2));
        QVERIFY(centralStatusText(link.status()).contains(QStringLiteral("2 value(s) sent empty")));
    }

    void copyOfAnOlderFileBecomesAStoreOfItsOwn_data()
    {
        QTest::addColumn<int>("behind");
        // Whether the link has looked at the file before its first new row.
        QTest::addColumn<bool>("lookedFirst");
        QTest::newRow("five rows behind") << 5 << false;
        QTest::newRow("five rows behind, looked at first") << 5 << true;
        // Its next row would take the number of the original's last one.
        QTest::newRow("one row behind, looked at first") << 1 << true;
        // The file as the server last heard from it: its own rows go on.
        QTest::newRow("not behind, looked at first") << 0 << true;
    }

    void copyOfAnOlderFileBecomesAStoreOfItsOwn()
    {
        // A backup of record.db put back: it numbers its new rows as the
        // original once did, and those numbers are on the server already.
        QFETCH(int, behind);
        QFETCH(bool, lookedFirst);
        QTemporaryDir restored;
        QString original;
        {
            Station s;
            CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-g")), s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(0, 5));
            QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
            sqlite::Stmt backup(s.store.connection(), QStringLiteral("VACUUM INTO ?1"));
            backup.bind(1, QVariant(storePath(restored.path())));
            backup.step();
            if (behind > 0)
                QVERIFY(s.write(5, behind));
            QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g'"),
                                      std::int64_t(5 + behind), 30000);
            original = storeIdentity(s.store.connection());
        }
        RecordStore store;
        OpenStore(store, restored.path());
        QCOMPARE(storeIdentity(store.connection()), original);
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-g")), store.connection(), storePath(restored.path()),
                         quickOptions());
        connect(&store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        if (lookedFirst)
            QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        for (int i = 0; i < 5; ++i) {
            Readings r {};
            r[0] = 100 + i;
            SaveRecord(store, r);
        }
        QVERIFY(store.commitPending());
        QTRY_VERIFY2_WITH_TIMEOUT(link.status().forwarded >= 5, qPrintable(centralStatusText(link.status())), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QVERIFY2(link.status().forwarded == 5, qPrintable(centralStatusText(link.status())));
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g' AND reading0 >= 100"), std::int64_t(5));
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g'"), std::int64_t(5 + behind + 5));
        QCOMPARE(storeIdentity(store.connection()) != original, behind > 0);
    }

private:
    std::vector<std::int64_t> serverReadings(const QString& station)
    {
        return column(QStringLiteral("SELECT reading0 FROM station_records WHERE station = '%1' ORDER BY seq").arg(station));
    }
    std::vector<std::int64_t> serverSeqs(const QString& station)
    {
        return column(QStringLiteral("SELECT seq FROM station_records WHERE station = '%1' ORDER BY seq").arg(station));
    }
    std::vector<std::int64_t> column(const QString& sql)
    {
        bool ok = false;
        std::vector<std::int64_t> out;
        for (const QStringList& row : cluster_.query(sql, &ok))
            out.push_back(row.at(0).toLongLong());
        if (!ok)
            qWarning("%s", qPrintable(cluster_.error()));
        return out;
    }

    PgCluster cluster_;
};

QTEST_GUILESS_MAIN(TestForwarder)
#include "test_forwarder.moc"
