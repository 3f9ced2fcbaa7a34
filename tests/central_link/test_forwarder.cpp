// The forwarder against a real PostgreSQL server of the test's own: every row
// of the outbox reaches the server once, through a server that is down, stops,
// is killed, falls silent or refuses the rows.

#include <csignal>

#include <libpq-fe.h>

#include <QSignalSpy>
#include <QtTest>

#include "central_link/central_config.h"
#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "db/sqlite_db.h"
#include "server_fixture.h"
#include "station_fixture.h"
#include "store/record_store.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// Short waits so the faults pass quickly; the program's own are longer.
ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(2000ms);
    // How often the link looks for rows the server has lost. rowsTheServerLostAreSentAgain() needs
    // this check to come round on a quiet line within its 30 s wait, and
    // upToDateOnlyAfterTheNewestRows() needs one to run into its lock.
    o.lostCheck = 1000ms;
    return o;
}

} // namespace

// The cases share one server, while each makes its own Station and its own links. A link is
// declared after the Station whose connection and path it uses, so it is destroyed before it; keep
// that order in new cases. Each case also forwards under its own station name, which the queries
// filter on and which shows in the session's application_name as "tarnwick:" and the name.
class TestForwarder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TARNWICK_START_TEST_SERVER(cluster_); }

    // Qt Test calls this before every test function, and again before every data row of the
    // data-driven ones, so no row sees what an earlier one left.
    void init()
    {
        // Each case starts with a running server and no table on it.
        QVERIFY2(cluster_.running(), qPrintable(cluster_.error()));
        bool ok = false;
        // The table goes before the role: PostgreSQL refuses to drop a role that still holds
        // privileges on a table. A setting made with ALTER ROLE goes with the role.
        cluster_.query(QStringLiteral("DROP TABLE IF EXISTS station_records CASCADE; DROP ROLE IF EXISTS line_writer"),
                       &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        // In a call of its own, because DROP DATABASE cannot run inside a transaction block and
        // several statements sent in one string form one. FORCE ends sessions still open on the
        // database, which would otherwise block the drop.
        cluster_.query(QStringLiteral("DROP DATABASE IF EXISTS line_a WITH (FORCE)"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
    }

    // Runs after a failed case too, so a server left stopped by a signal or waiting for a standby
    // does not take the following cases down with it.
    void cleanup()
    {
        // First of all, since a process held by SIGSTOP could not answer the queries below. For a
        // process that is running, SIGCONT changes nothing.
        cluster_.signalAll(SIGCONT);
        if (cluster_.isRunning()) {
            // Left set, the standby name would make the DROP TABLE in the next init() wait for a
            // standby at its commit. ALTER SYSTEM only writes the configuration file, so the
            // reload has to follow, and it takes a call of its own because it is not allowed in a
            // transaction block.
            cluster_.query(QStringLiteral("ALTER SYSTEM RESET synchronous_standby_names"));
            cluster_.query(QStringLiteral("SELECT pg_reload_conf()"));
        }
    }

    // Follows rows written before the link exists and rows written while it runs, and compares
    // order, numbers, identity and values on the server with what the station wrote.
    void forwardsEveryRowOnceWithItsValues()
    {
        Station s;
        QVERIFY(s.write(1000, 3)); // kept before the server was configured
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-a")), s.store.connection(), s.path(),
                         quickOptions());
        // Connected after the three early rows were committed, so no signal tells the link of
        // them: it has to find them in the file by itself.
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        for (int i = 0; i < 20; ++i)
            QVERIFY(s.write(i * 100, 100));
        // Waits for the state first, then for the rows counted on the server: 3 early ones and 20
        // commits of 100 make 2003.
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(2003), 30000);

        // In seq order, which is the order of writing: the early rows 1000 to 1002 hold seq 1 to
        // 3, so reading 0 comes fourth, with seq 4.
        std::vector<std::int64_t> expected {1000, 1001, 1002};
        for (std::int64_t v : range(0, 2000))
            expected.push_back(v);
        QCOMPARE(serverReadings(QStringLiteral("st-a")), expected);
        // range() takes a first value and a count. Numbering starts at 1, so 2003 rows carry 1 to
        // 2003, with no gap and no repeat.
        QCOMPARE(serverSeqs(QStringLiteral("st-a")), range(1, 2003));
        QCOMPARE(cluster_.number(QStringLiteral("SELECT count(DISTINCT store) FROM station_records WHERE store = '%1'")
                                     .arg(storeIdentity(s.store.connection()))),
                 std::int64_t(1));
        // The values as the station stored them, and its local time read from the text.
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE reading1 = 12.3 AND reading2 = 7 "
                                 "AND reading4 = 16 AND result IN ('PASS', 'FAIL') "
                                 "AND to_char(time, 'YYYYMMDDHH24MISS') = time_text"),
                 std::int64_t(2003));
        // A row leaves the outbox once the server has acknowledged it, so an empty outbox and a
        // waiting count of 0 must agree.
        QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0));
        QCOMPARE(link.status().waiting, std::int64_t(0));
        QCOMPARE(centralStatusText(link.status()), QStringLiteral("Server: up to date"));
    }

    // The link is made while the server is stopped, so its first attempt to connect fails. Rows
    // written before and after the operator's delete must both arrive when the server comes up.
    void serverDownAtStartUp()
    {
        QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-b")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 50));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Unreachable, 15000);
        // Polled apart from the state, as the two need not change at the same moment.
        QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(50), 15000);
        const QString text = centralStatusText(link.status());
        QVERIFY2(text.startsWith(QStringLiteral("Server unreachable: "))
                     && text.endsWith(QStringLiteral("50 row(s) waiting")),
                 qPrintable(text));
        // The operator's delete clears his table, not what the server is owed.
        s.store.deleteAll();
        // The delete does not restart the numbering: these rows take seq 51 to 100, and the check
        // at the end expects 1 to 100 without a break.
        QVERIFY(s.write(50, 50));
        QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(serverReadings(QStringLiteral("st-b")), range(0, 100));
        QCOMPARE(serverSeqs(QStringLiteral("st-b")), range(1, 100));
    }

    // Two ways for a server to go: an orderly stop, and a kill that gives its processes no chance
    // to finish anything.
    void serverGoneMidBatchAndBack_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("stopped") << false;
        QTest::newRow("killed") << true;
    }

    // A batch can be committed on the server and its acknowledgement lost with the connection. The
    // station must then send it again without doubling it, which the exact comparisons at the end
    // would show.
    void serverGoneMidBatchAndBack()
    {
        QFETCH(bool, killed);
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-c")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        // Rows keep coming while the server goes, so some batch is under way when it does.
        std::int32_t next = 0;
        // Commits blocks of 200 rows and moves next along, so next is both the next reading and
        // the number of rows written so far. Events are processed between commits so that the
        // link's signals are delivered while rows are still coming.
        auto writeSome = [&](int commits) {
            for (int i = 0; i < commits; ++i) {
                QVERIFY(s.write(next, 200));
                next += 200;
                QCoreApplication::processEvents();
            }
        };
        writeSome(50);
        // Makes sure forwarding has begun before the server is taken away; otherwise the case
        // could turn into one of a server that was down from the start.
        QTRY_VERIFY_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records") > 0, 30000);
        writeSome(50);
        if (killed) {
            cluster_.kill();
        } else {
            QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
        }
        writeSome(50);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Unreachable, 15000);
        // The exact number depends on how many batches got through before the server went, so the
        // case asks only that something is left.
        QVERIFY(link.status().waiting > 0);
        writeSome(20);
        QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 60000);
        // The four calls of writeSome make 50 + 50 + 50 + 20 = 170 commits of 200 rows, so next is
        // 34000 here: readings 0 to 33999 under seq 1 to 34000.
        QCOMPARE(serverReadings(QStringLiteral("st-c")), range(0, next));
        QCOMPARE(serverSeqs(QStringLiteral("st-c")), range(1, next));
        QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0));
    }

    // A server that answers but will not take the rows is told apart from one that cannot be
    // reached: the state is Refused, the rows stay in the outbox, and the link goes on trying.
    void refusedBatchIsKeptAndRetried()
    {
        bool ok = false;
        // The table is made here by the superuser, so the role the link logs in with does not own
        // it and holds just the two rights granted. Taking INSERT away later is then enough to
        // have its rows refused.
        cluster_.query(
            QStringLiteral(
                "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
                "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
                "received_at timestamptz default now(), primary key (station, store, seq)); "
                "CREATE ROLE line_writer LOGIN; GRANT SELECT, INSERT ON station_records TO line_writer"),
            &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        Station s;
        CentralLink link(configFor(cluster_.conninfo(QStringLiteral("line_writer")), QStringLiteral("st-d")),
                         s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(serverReadings(QStringLiteral("st-d")), range(0, 10));

        // PostgreSQL checks privileges when a statement runs, so this reaches the session the link
        // already has open; it need not be ended first.
        cluster_.query(QStringLiteral("REVOKE INSERT ON station_records FROM line_writer"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QVERIFY(s.write(10, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Refused, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(10), 15000);
        // The reason carries PostgreSQL's own message, so whoever reads the status sees what the
        // server objected to.
        QVERIFY2(link.status().reason.contains(QStringLiteral("permission denied")), qPrintable(link.status().reason));
        QVERIFY(centralStatusText(link.status()).startsWith(QStringLiteral("Server refused the rows: ")));
        // Tried again and again, the rows still wait.
        QTest::qWait(1500);
        QCOMPARE(link.status().state, ServerState::Refused);
        QCOMPARE(columnOf(s.path(), "central_outbox", "reading0").size(), std::size_t(10));

        cluster_.query(QStringLiteral("GRANT INSERT ON station_records TO line_writer"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        // Nothing is written after the GRANT, so no signal wakes the link: it gets here by its own
        // retry.
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 15000);
        QCOMPARE(serverReadings(QStringLiteral("st-d")), range(0, 20));
        QCOMPARE(serverSeqs(QStringLiteral("st-d")), range(1, 20));
    }

    // Each row says who connects to which database, the statements that prepare, break and mend
    // the server, and the long and the short wording the status must show meanwhile.
    void outageIsRetriedSoonInPlainWords_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("dbname");
        QTest::addColumn<QStringList>("setUp");
        QTest::addColumn<QStringList>("breakIt");
        QTest::addColumn<QStringList>("mend");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("phrase");
        // Ends with a GRANT to line_writer, so the role must exist first: setUp lists writer
        // before table. As a mend it brings the table back together with its rights.
        const QString table = QStringLiteral(
            "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
            "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
            "received_at timestamptz default now(), primary key (station, store, seq)); "
            "GRANT SELECT, INSERT ON station_records TO line_writer");
        const QString writer = QStringLiteral("CREATE ROLE line_writer LOGIN");
        // The mend creates an empty database and no table. The link, connected as the superuser
        // here, has to make the table again itself before its rows can be counted.
        QTest::newRow("database dropped")
            << PgCluster::superuser() << QStringLiteral("line_a")
            << QStringList {QStringLiteral("CREATE DATABASE line_a")}
            << QStringList {QStringLiteral("DROP DATABASE line_a WITH (FORCE)")}
            << QStringList {QStringLiteral("CREATE DATABASE line_a")}
            << QStringLiteral("the database is missing on the server (dropped, or being restored?): ")
            << QStringLiteral("Server: database missing (retrying)");
        QTest::newRow("table dropped, not ours to create")
            << QStringLiteral("line_writer") << QStringLiteral("postgres") << QStringList {writer, table}
            << QStringList {QStringLiteral("DROP TABLE station_records CASCADE")} << QStringList {table}
            << QStringLiteral("table station_records is missing on the server")
            << QStringLiteral("Server: table missing (retrying)");
        // Needs no real standby: a role whose transactions are read-only by default looks the same
        // to the link. Such a role setting applies to new sessions only, so the running one is
        // ended to bring it into force. The mend ends no session, so the link must open a new one
        // by itself to notice it.
        QTest::newRow("read-only")
            << QStringLiteral("line_writer") << QStringLiteral("postgres") << QStringList {writer, table}
            << QStringList {QStringLiteral("ALTER ROLE line_writer SET default_transaction_read_only = on"),
                            QStringLiteral(
                                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'line_writer'")}
            << QStringList {QStringLiteral("ALTER ROLE line_writer RESET default_transaction_read_only")}
            << QStringLiteral("server is a read-only standby: add target_session_attrs=read-write (retrying)")
            << QStringLiteral("Server is a read-only standby (retrying)");
    }

    // A missing database, a missing table or a read-only server is an outage that will pass, not a
    // refusal. The state must be Outage, and the link must be back soon after the mend.
    void outageIsRetriedSoonInPlainWords()
    {
        QFETCH(QString, user);
        QFETCH(QString, dbname);
        QFETCH(QStringList, setUp);
        QFETCH(QStringList, breakIt);
        QFETCH(QStringList, mend);
        QFETCH(QString, reason);
        QFETCH(QString, phrase);
        // Sends the statements one at a time, since CREATE DATABASE and DROP DATABASE cannot share
        // a string with others. On a failure the message shows the statement and the server's
        // error.
        auto run = [&](const QStringList& statements) {
            for (const QString& sql : statements) {
                bool ok = false;
                cluster_.query(sql, &ok);
                QVERIFY2(ok, qPrintable(sql + QStringLiteral(": ") + cluster_.error()));
            }
        };
        run(setUp);
        // Were it taken for a refusal, the mended server would wait far past the deadlines below.
        ForwarderOptions options = quickOptions();
        options.refusedRetry = std::chrono::minutes(10);
        Station s;
        CentralLink link(configFor(cluster_.conninfo(user, dbname), QStringLiteral("st-o")), s.store.connection(),
                         s.path(), options);
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(cluster_.number(QStringLiteral("SELECT count(*) FROM station_records"), dbname), std::int64_t(10));

        run(breakIt);
        // Readings from 100 on mark this batch, so it can be told from the first ten rows, which
        // hold 0 to 9.
        QVERIFY(s.write(100, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Outage, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(10), 15000);
        const QString text = centralStatusText(link.status());
        // Compares the two ends of the text only. For the dropped database the expected reason
        // stops at a colon, and what comes after it is left open.
        QVERIFY2(text.startsWith(QStringLiteral("Server out of service: ") + reason)
                     && text.endsWith(QStringLiteral("(retrying), 10 row(s) waiting")),
                 qPrintable(text));
        QCOMPARE(centralStatusPhrase(link.status()), phrase + QStringLiteral(", 10 row(s) waiting"));

        run(mend);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        // Counts the second batch alone: in two of the three data rows the first ten readings went
        // with the database or the table, and this case does not ask what became of them.
        QCOMPARE(cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE reading0 >= 100"), dbname),
                 std::int64_t(10));
    }

    void missingSynchronousStandbyHoldsOneSession()
    {
        // A commit waits for a synchronous standby that never comes, as
        // when the only one has died.
        ForwarderOptions options = quickOptions();
        // Long enough for the waiting status to be seen, and its row count to be followed, before
        // the link gives up on the reply.
        options.replyTimeout = 8000ms;
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-h")), s.store.connection(), s.path(),
                         options);
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        bool ok = false;
        // No standby of that name connects, so a commit that wrote something is made on the
        // primary and then waits for a confirmation that does not come. Queries that only read,
        // such as the counts below, are not held up.
        cluster_.query(QStringLiteral("ALTER SYSTEM SET synchronous_standby_names = 'ghost'"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        cluster_.query(QStringLiteral("SELECT pg_reload_conf()"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        // pg_reload_conf() only signals the server, and sessions take up the new setting a little
        // later. A batch written before that could commit without waiting, and the case would miss
        // what it is after.
        QVERIFY(cluster_.awaitCommitsWaiting());

        QVERIFY(s.write(10, 10));
        QTRY_VERIFY2_WITH_TIMEOUT(
            centralStatusText(link.status()).startsWith(QStringLiteral("Server: commit waiting ")),
            qPrintable(centralStatusText(link.status())), 30000);
        // Ten more on top of the ten whose commit is waiting, hence the 20 in the status below.
        QVERIFY(s.write(20, 10));
        // The count follows the rows written while the commit waits.
        QTRY_VERIFY2_WITH_TIMEOUT(centralStatusText(link.status())
                                      .endsWith(QStringLiteral(" s (synchronous standby missing?), 20 row(s) waiting")),
                                  qPrintable(centralStatusText(link.status())), 30000);

        // Each wait is cancelled before the next session opens: never two
        // of the station's sessions waiting for the standby.
        const QString notConfirmed
            = QStringLiteral("Server: 20 record(s) not confirmed by a standby (synchronous standby missing?)");
        // The largest number of sessions seen waiting at once. SyncRep is the wait event
        // PostgreSQL shows for a session held at its commit by a synchronous standby.
        std::int64_t mostWaiting = 0;
        QDeadlineTimer deadline(90000);
        // A loop of its own in place of a QTRY macro, because the sessions have to be sampled on
        // every turn, about every 100 ms, until the final status comes or 90 s are over.
        while (centralStatusText(link.status()) != notConfirmed && !deadline.hasExpired()) {
            mostWaiting = std::max(
                mostWaiting, cluster_.number("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"));
            QTest::qWait(100);
        }
        // The loop may also have ended at its deadline, so the status is compared once more; then
        // this fails and shows the text that was there.
        QCOMPARE(centralStatusText(link.status()), notConfirmed);
        QVERIFY2(mostWaiting <= 1, qPrintable(QString::number(mostWaiting)));
        // On the server, not on any standby: still in the outbox.
        QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(20));

        // ALTER SYSTEM changes a file and no table, so it gets through although commits are
        // waiting. Once the reload has taken effect, commits no longer wait for a standby.
        cluster_.query(QStringLiteral("ALTER SYSTEM RESET synchronous_standby_names"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        cluster_.query(QStringLiteral("SELECT pg_reload_conf()"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QVERIFY(s.write(30, 5));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        // Cancelling the wait does not undo the commit, so the 20 rows were already on the server
        // when they were sent again. The 10 + 20 + 5 = 35 readings must still be there once each.
        QCOMPARE(serverReadings(QStringLiteral("st-h")), range(0, 35));
        QCOMPARE(serverSeqs(QStringLiteral("st-h")), range(1, 35));
        QTRY_COMPARE_WITH_TIMEOUT(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0), 30000);
    }

    // Rows can vanish from the server after it acknowledged them, when they are no longer in the
    // outbox. The link has to notice, send again what the station still keeps, and report what it
    // no longer has.
    void rowsTheServerLostAreSentAgain()
    {
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-l")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        for (int i = 0; i < 30; ++i)
            QVERIFY(s.write(i * 100, 100));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(serverSeqs(QStringLiteral("st-l")).size(), std::size_t(3000));

        // A restore from an older dump, and a hole besides: found on the next
        // session and sent again from "data", each once.
        bool ok = false;
        // Takes seq 101 to 350, 250 rows, and 2501 to 3000, 500 rows, and leaves 2250 of the 3000:
        // a hole in the middle as well as a cut at the end.
        cluster_.query(
            QStringLiteral(
                "DELETE FROM station_records WHERE station = 'st-l' AND (seq BETWEEN 101 AND 350 OR seq > 2500)"),
            &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        cluster_.query(
            QStringLiteral(
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE 'tarnwick:%'"),
            &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        // The server's rows are waited for before the status: the status may still say "up to
        // date" from before the loss.
        QTRY_COMPARE_WITH_TIMEOUT(serverSeqs(QStringLiteral("st-l")).size(), std::size_t(3000), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(serverReadings(QStringLiteral("st-l")), range(0, 3000));
        QCOMPARE(serverSeqs(QStringLiteral("st-l")), range(1, 3000));

        // Lost on a quiet line after the operator's delete: found by the
        // periodic check, and told, since nothing can send them again.
        s.store.deleteAll();
        // Numbering goes on after the delete, so readings 5000 to 5009 get seq 3001 to 3010.
        QVERIFY(s.write(5000, 10));
        QTRY_COMPARE_WITH_TIMEOUT(serverSeqs(QStringLiteral("st-l")).size(), std::size_t(3010), 30000);
        // Takes 25 rows. Seq 1 to 20 were deleted at the station and cannot come back; seq 3006 to
        // 3010 are still kept there and can. No session is ended this time, so the loss has to be
        // found on the one that is open.
        cluster_.query(
            QStringLiteral("DELETE FROM station_records WHERE station = 'st-l' AND (seq <= 20 OR seq > 3005)"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(
            centralStatusText(link.status()),
            QStringLiteral(
                "Server: up to date, 20 record(s) the server lost were deleted here and cannot be sent again"),
            30000);
        // Everything that can be sent has been, so the text begins with "up to date", yet the loss
        // must still count as an alarm.
        QVERIFY(centralStatusIsAlarm(link.status()));
        // Of 3010 rows the first 20 stay lost, which leaves 2990, from seq 21 to 3010. The last
        // reading, 5009, shows that the lost tail was sent again.
        QCOMPARE(serverSeqs(QStringLiteral("st-l")), range(21, 2990));
        QCOMPARE(serverReadings(QStringLiteral("st-l")).back(), std::int64_t(5009));
    }

    // The station's file remembers which cluster it last wrote to and on which timeline. A server
    // of the same cluster on a lower timeline must get no rows, while a different cluster is a new
    // server and gets them all.
    void oldPrimaryIsNotWrittenTo()
    {
        Station s;
        // A standby has the same system identifier as its primary, and a promotion raises the
        // timeline. So the identifier tells one cluster from another, and the timeline tells the
        // old primary from the new one.
        const QString systemId
            = cluster_.query(QStringLiteral("SELECT system_identifier FROM pg_control_system()")).at(0).at(0);
        {
            CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-p")), s.store.connection(), s.path(),
                             quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(0, 5));
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        }
        // After the first rows the file holds this server's identifier and timeline 1, the
        // timeline a newly made cluster starts on.
        QCOMPARE(columnOf(s.path(), "central_store", "server_id"), (std::vector<QVariant> {systemId}));
        QCOMPARE(numbers(columnOf(s.path(), "central_store", "server_timeline")), (std::vector<std::int64_t> {1}));
        {
            // The line has since written to the same cluster's timeline 3: a
            // promoted standby. This one is its old primary, back.
            sqlite::Db db = sqlite::Db::open(s.path(), sqlite::Db::Mode::ReadWrite);
            // The link above ended with its block, so the next one reads this value when it
            // starts: 3 remembered against the server's 1 makes the server an old primary.
            db.exec("UPDATE central_store SET server_timeline = 3");
        }
        {
            CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-p")), s.store.connection(), s.path(),
                             quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(5, 5));
            QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(5), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(
                centralStatusText(link.status()),
                QStringLiteral("Server refused the rows: this server is an old primary (timeline 1; rows were last "
                               "written on timeline 3 of the same cluster, after a failover): not written to; "
                               "if it was restored from a backup on purpose, see README: restore "
                               "(retrying), 5 row(s) waiting"),
                30000);
            QCOMPARE(
                centralStatusPhrase(link.status()),
                QStringLiteral("Server is an old primary: not written to (see README: restore), 5 row(s) waiting"));
            // The server still has the first five rows and nothing of the five written since.
            QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-p'"), std::int64_t(5));
        }
        // A host list whose first host is that old primary: the next is
        // tried. It is another cluster, so it gets every row, those the old
        // one had acknowledged too.
        PgCluster other;
        QVERIFY2(other.init(), qPrintable(other.error()));
        QVERIFY2(other.start(), qPrintable(other.error()));
        // libpq tries the hosts in order and is content with the first that accepts it, which is
        // the old primary here. Passing on to the second host is therefore the link's doing.
        const QString list = QStringLiteral("host=%1,%2 port=%3,%4 dbname=postgres user=%5")
                                 .arg(cluster_.path(), other.path())
                                 .arg(cluster_.port())
                                 .arg(other.port())
                                 .arg(PgCluster::superuser());
        // Not connected to rowsAppended, as no row is written from here on: the link must find by
        // itself both the five waiting rows and the five the old server had acknowledged.
        CentralLink link(configFor(list, QStringLiteral("st-p")), s.store.connection(), s.path(), quickOptions());
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(other.number("SELECT count(*) FROM station_records WHERE station = 'st-p'"), std::int64_t(10));
        QCOMPARE(other.number("SELECT count(DISTINCT seq) FROM station_records WHERE station = 'st-p'"),
                 std::int64_t(10));
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-p'"), std::int64_t(5));
        // The file now remembers the second cluster in place of the first.
        QVERIFY(columnOf(s.path(), "central_store", "server_id").at(0).toString() != systemId);
    }

    // Before a new server gets its first row, the station must have written down which server it
    // is. The case blocks that note and checks that no row goes out ahead of it.
    void newServerIsRememberedBeforeItIsWritten()
    {
        Station s;
        {
            CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-n")), s.store.connection(), s.path(),
                             quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(0, 5));
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        }
        PgCluster other;
        QVERIFY2(other.init(), qPrintable(other.error()));
        QVERIFY2(other.start(), qPrintable(other.error()));
        const QString otherId
            = other.query(QStringLiteral("SELECT system_identifier FROM pg_control_system()")).at(0).at(0);
        // record.db's write lock held elsewhere, as the window's checkpoint
        // holds it for a moment, from before the station reaches the other
        // server (stopped meanwhile): that server is not written to while the
        // station cannot remember it (it would let the server's old primary
        // in after a failover).
        other.signalAll(SIGSTOP);
        // Made while the other server is stopped, so it cannot get as far as learning who that
        // server is until the lock below is held.
        CentralLink link(configFor(other.conninfo(), QStringLiteral("st-n")), s.store.connection(), s.path(),
                         quickOptions());
        sqlite::Db holder = sqlite::Db::open(s.path(), sqlite::Db::Mode::ReadWrite);
        // IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take it at the first
        // write. It must be held before the server is let go on in the next step, or the link
        // could store its note first.
        holder.exec("BEGIN IMMEDIATE");
        other.signalAll(SIGCONT);
        QTRY_VERIFY2_WITH_TIMEOUT(link.status().reason.contains(QStringLiteral("database is locked")),
                                  qPrintable(centralStatusText(link.status())), 30000);
        // The link may not have made the table yet. A negative number, like a count of no rows,
        // passes as 0 here; one row would fail.
        QCOMPARE(std::max<std::int64_t>(0, other.number("SELECT count(*) FROM station_records")), std::int64_t(0));
        // Gives the lock back without changing the file. No row is written after it, so the link
        // must try again of its own accord.
        holder.exec("ROLLBACK");
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        // The first server had acknowledged these five rows, but this is another cluster, so they
        // are sent to it as well.
        QCOMPARE(other.number("SELECT count(*) FROM station_records WHERE station = 'st-n'"), std::int64_t(5));
        QCOMPARE(columnOf(s.path(), "central_store", "server_id"), (std::vector<QVariant> {otherId}));
    }

    // The status must not call the station up to date on the strength of a look at the outbox that
    // is older than the newest commit.
    void upToDateOnlyAfterTheNewestRows()
    {
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-t")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-t'"),
                                  std::int64_t(10), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);

        // The forwarder has found the outbox empty and is still asking the
        // server (its check for lost rows, held here by a lock) when new rows
        // are committed: its "up to date" is older than they are.
        PGconn* locker = PQconnectdb(cluster_.conninfo().toUtf8().constData());
        QCOMPARE(PQstatus(locker), CONNECTION_OK);
        // Closes the connection on a failed check too, which ends the transaction and frees the
        // table for the DROP in the next init().
        const auto closeLocker = qScopeGuard([&] { PQfinish(locker); });
        // ACCESS EXCLUSIVE conflicts with every other table lock, even the one a plain SELECT
        // takes, so the link's check has to wait as well.
        PQclear(PQexec(locker, "BEGIN; LOCK TABLE station_records IN ACCESS EXCLUSIVE MODE"));
        // pg_stat_activity does not touch the locked table, so this count still answers. It
        // reaches 1 when a periodic check of the link has run into the lock.
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                                                  "'tarnwick:st-t' AND wait_event_type = 'Lock'"),
                                  std::int64_t(1), 30000);
        QVERIFY(s.write(100, 10));
        // Delivers the events already queued, and with them a status that the link may have sent
        // before these rows were committed.
        QTest::qWait(0);
        QCOMPARE(centralStatusText(link.status()), QStringLiteral("Server: sending"));
        PQclear(PQexec(locker, "COMMIT"));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-t'"), std::int64_t(20));
    }

    // One store is taken through a series of settings. Once its rows have been forwarded, new ones
    // must be kept for the server even while the setting is missing or unusable.
    void forwardedStoreKeepsItsRowsWhileTheSettingIsUnusable()
    {
        Station s;
        // Goes through resolveConfig(), as some of the settings here cannot be used and the link
        // has to be told why. Each link lives in a block of its own and ends before the next one
        // starts on the same store.
        auto start = [&](const QString& conninfo) {
            CentralSettings settings;
            settings.conninfo = conninfo;
            settings.station = QStringLiteral("st-u");
            auto link = std::make_unique<CentralLink>(resolveConfig(settings, std::nullopt, QStringLiteral("host")),
                                                      s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
            return link;
        };
        {
            // Never forwarded and no setting: left alone.
            auto link = start(QString());
            QVERIFY(s.write(0, 5));
            QCOMPARE(centralStatusText(link->status()), QString());
        }
        {
            auto link = start(cluster_.conninfo());
            QVERIFY(s.write(5, 5));
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        }
        {
            // The server itself is running and reachable. The password in the setting alone makes
            // it unusable, and the five rows written next must wait.
            auto link = start(cluster_.conninfo() + QStringLiteral(" password=secret"));
            QVERIFY(s.write(10, 5));
            const QString text = centralStatusText(link->status());
            QVERIFY2(text.startsWith(QStringLiteral("Server not used: the server setting holds a password"))
                         && text.endsWith(QStringLiteral(", 5 record(s) waiting for a usable server setting")),
                     qPrintable(text));
        }
        {
            auto link = start(QString());
            QVERIFY(s.write(15, 5));
            // Five rows from the block before and five from this one make ten. An empty setting
            // gave an empty status in the first block; here it gives a warning, because the store
            // has been forwarded since.
            QCOMPARE(centralStatusText(link->status()),
                     QStringLiteral(
                         "Server not used: no server setting (conninfo in [central]), though this store's records were "
                         "forwarded before, 10 record(s) waiting for a usable server setting"));
        }
        auto link = start(cluster_.conninfo());
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        // The rows kept before the first setting go too, as they always did.
        QCOMPARE(serverReadings(QStringLiteral("st-u")), range(0, 20));
        // Four writes of five rows, under four different settings, end up as one unbroken series.
        QCOMPARE(serverSeqs(QStringLiteral("st-u")), range(1, 20));
    }

    void silentServerEndsTheWait()
    {
        // Stopped processes keep their sockets open and answer nothing: no
        // reset ever comes, as with a cable cut somewhere between.
        Station s;
        // Over TCP, the kind of connection on which a cut cable would show itself by silence.
        CentralLink link(configFor(cluster_.tcpConninfo(), QStringLiteral("st-e")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 100));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        cluster_.signalAll(SIGSTOP);
        for (int i = 1; i <= 20; ++i)
            QVERIFY(s.write(i * 100, 100));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::Unreachable, 20000);
        // The reason must speak of the missing answer: the connection itself was neither refused
        // nor closed.
        QVERIFY2(link.status().reason.contains(QStringLiteral("answer")), qPrintable(link.status().reason));
        cluster_.signalAll(SIGCONT);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        // A batch already handed to the stopped server may still be carried out once it continues,
        // after the link gave up on it and sent it again. The 100 + 2000 = 2100 readings must
        // nevertheless be there once each.
        QCOMPARE(serverReadings(QStringLiteral("st-e")), range(0, 2100));
        QCOMPARE(serverSeqs(QStringLiteral("st-e")), range(1, 2100));
    }

    // A value that its column cannot hold must not hold up the rows around it. It goes as NULL and
    // is counted, and the rest of its row is kept.
    void valueNoColumnTakesGoesAsNull()
    {
        Station s;
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-f")), s.store.connection(), s.path(),
                         quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 2));
        // What another program may have left in a field of a kept table.
        s.store.append(TestRecordFields {QStringLiteral("yesterday"), QStringLiteral("many"), 1.5, {}, {}, {}});
        QVERIFY(s.store.commitPending());
        QVERIFY(s.write(2, 2));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-f'"), std::int64_t(5));
        // The odd row was the third one written, so it has seq 3. "yesterday" is no time but
        // survives in time_text, "many" is no integer, and 1.5 goes through as it is.
        const auto odd = cluster_.query(QStringLiteral("SELECT time IS NULL, time_text, reading0 IS NULL, reading1 "
                                                       "FROM station_records WHERE station = 'st-f' AND seq = 3"));
        QCOMPARE(odd.size(), std::size_t(1));
        QCOMPARE(odd[0], (QStringList {"t", "yesterday", "t", "1.5"}));
        // Counts the time and reading0. The fields left empty in that row had no value to lose and
        // are not counted.
        QCOMPARE(link.status().emptied, std::uint64_t(2));
        QVERIFY(centralStatusText(link.status()).contains(QStringLiteral("2 value(s) sent empty")));
    }

    // The number says how many rows the original wrote after the copy was made. The flag covers
    // both orders: the link meets the server before the copy has new rows, or when it has them
    // already.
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
            CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-g")), s.store.connection(), s.path(),
                             quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(0, 5));
            QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
            // VACUUM INTO writes a complete copy of the open database to a new file, store
            // identity included. That is why the copy first passes for the original.
            sqlite::Stmt backup(s.store.connection(), QStringLiteral("VACUUM INTO ?1"));
            backup.bind(1, QVariant(storePath(restored.path())));
            backup.step();
            if (behind > 0)
                QVERIFY(s.write(5, behind));
            QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g'"),
                                      std::int64_t(5 + behind), 30000);
            // Read before the block ends. The original's store and link are gone after it, so from
            // there on the copy alone speaks for this station.
            original = storeIdentity(s.store.connection());
        }
        RecordStore store;
        store.open(restored.path());
        // Opening the copy does not change its identity. If it changes later in this case, that
        // happens with the link running.
        QCOMPARE(storeIdentity(store.connection()), original);
        CentralLink link(configFor(cluster_.conninfo(), QStringLiteral("st-g")), store.connection(),
                         storePath(restored.path()), quickOptions());
        connect(&store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        // The copy ends at seq 5 and the server at 5 + behind. A link that looks now can see the
        // difference before a new row takes a number already used.
        if (lookedFirst)
            QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        for (int i = 0; i < 5; ++i) {
            Readings r {};
            // Readings from 100 on mark the copy's new rows; the original wrote 0 to 9 at most.
            r[0] = 100 + i;
            store.append(r);
        }
        QVERIFY(store.commitPending());
        // The count is waited for before the state, because with lookedFirst the state was already
        // UpToDate before these rows. Waiting for 5 or more lets a link that sent too many fail at
        // the exact check below, with its status shown.
        QTRY_VERIFY2_WITH_TIMEOUT(link.status().forwarded >= 5, qPrintable(centralStatusText(link.status())), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QVERIFY2(link.status().forwarded == 5, qPrintable(centralStatusText(link.status())));
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g' AND reading0 >= 100"),
                 std::int64_t(5));
        // That is 15, 11 or 10 rows for 5, 1 or 0 behind: the original's rows and the copy's five
        // new ones, with none overwritten, dropped or sent twice.
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'st-g'"),
                 std::int64_t(5 + behind + 5));
        // Both sides are bool: the identity must have changed if the copy was behind, and must be
        // the same if it was not.
        QCOMPARE(storeIdentity(store.connection()) != original, behind > 0);
    }

private:
    // The readings in seq order, so that comparing them with an expected list fails on a row that
    // is absent, repeated or out of place, and not just on a wrong total.
    std::vector<std::int64_t> serverReadings(const QString& station)
    {
        return column(
            QStringLiteral("SELECT reading0 FROM station_records WHERE station = '%1' ORDER BY seq").arg(station));
    }
    std::vector<std::int64_t> serverSeqs(const QString& station)
    {
        return column(QStringLiteral("SELECT seq FROM station_records WHERE station = '%1' ORDER BY seq").arg(station));
    }
    std::vector<std::int64_t> column(const QString& sql) { return cluster_.numbersOf(sql); }

    PgCluster cluster_;
};

// Runs the cases under a QCoreApplication, with no display needed. The links' signals and the QTRY
// waits depend on its event handling.
QTEST_GUILESS_MAIN(TestForwarder)
#include "test_forwarder.moc"
