// The server schema shipped for the line's owner, sql/server_schema.sql, run
// with psql as the owner runs it against a real server: what the stations'
// and the engineer's roles may do, each station login its own stations'
// rows only, the views reading the indexes, and the program making the same
// indexes, views and policies when it creates the table itself.

#include <memory>

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <libpq-fe.h>

#include "central_link/central_config.h"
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

// The database that most tests share. Tests that need another starting point, such as no schema or
// an older table, create a database of their own in the same cluster.
const QString kLine = QStringLiteral("line");

// Each link in this file is built with these options, so the links differ only in login, station,
// database and store.
ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(5000ms);
    return o;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, against one server cluster that
// lives as long as this object. Roles, station_logins rows and records pile up in the shared
// database from one test to the next. Each test that counts a station's rows therefore uses
// station names of its own, and a new test must not reuse a name whose count is checked exactly.
class TestServerSchema : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the tests, and none of them runs if it fails. It leaves behind
    // the shared database with the schema applied and the logins press04 and quality, which later
    // tests use without creating them.
    void initTestCase()
    {
        TARNWICK_START_TEST_SERVER(cluster_);
        QVERIFY2(cluster_.exec(QStringLiteral("CREATE DATABASE line")), qPrintable(cluster_.error()));
        // Has to come before the CREATE ROLE statements below, because they name tarnwick_station,
        // tarnwick_engineer and station_logins, which must exist by then.
        QVERIFY(applySchema(kLine));
        // Run again over a table that holds rows, as an owner adding the
        // indexes to an older table does: it must go through all the same.
        QVERIFY2(cluster_.exec(QStringLiteral("INSERT INTO station_records (station, store, seq, time, result, month) "
                                              "SELECT 'early', gen_random_uuid(), g, localtimestamp, 'PASS', "
                                              "date_trunc('month', localtimestamp) FROM generate_series(1, 1000) g"),
                               kLine),
                 qPrintable(cluster_.error()));
        QVERIFY(applySchema(kLine));
        // One login may have several rows in station_logins: press04 gets two stations here. The
        // privilege checks write as press-04, while press-07 stays without rows until the program
        // itself forwards under it.
        QVERIFY2(cluster_.exec(QStringLiteral("CREATE ROLE press04 LOGIN IN ROLE tarnwick_station; "
                                              "CREATE ROLE quality LOGIN IN ROLE tarnwick_engineer; "
                                              "INSERT INTO station_logins VALUES ('press04', 'press-04'), "
                                              "('press04', 'press-07')"),
                               kLine),
                 qPrintable(cluster_.error()));
    }

    // Each row is one statement, the login that runs it and the SQLSTATE it must end with. Beside
    // most refusals stands a permitted statement on the same table, so a login that could do
    // nothing at all would fail too.
    void rolesHaveLeastPrivileges_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("sqlstate"); // empty: allowed

        // PostgreSQL's insufficient_privilege. The server reports it for a missing privilege, for
        // a new row that a row-level security policy refuses, and for DROP TABLE by a role that
        // does not own the table, so the code alone does not tell which of these stopped a
        // statement.
        const QString denied = QStringLiteral("42501");
        const QString station = QStringLiteral("press04");
        const QString engineer = QStringLiteral("quality");
        // A fresh store uuid keeps this row from meeting an existing key. With a fixed one, ON
        // CONFLICT DO NOTHING could skip the insert and still report success.
        QTest::newRow("station inserts a record")
            << station
            << "INSERT INTO station_records (station, store, seq, time, result, month) "
               "VALUES ('press-04', gen_random_uuid(), 1, localtimestamp, 'PASS', date_trunc('month', localtimestamp)) "
               "ON CONFLICT DO NOTHING"
            << QString();
        // Shows only that reading is permitted. Row-level security leaves out hidden rows without
        // an error, so which rows a station sees is checked by count in
        // forgedRowsNeverReplaceAStationsOwn.
        QTest::newRow("station reads the records") << station << "SELECT count(*) FROM station_records" << QString();
        QTest::newRow("station may not change a record")
            << station << "UPDATE station_records SET result = 'PASS'" << denied;
        // If only a policy stood in the way, this DELETE would find no rows and succeed. The
        // expected error therefore means that the role lacks the DELETE privilege itself.
        QTest::newRow("station may not delete a record") << station << "DELETE FROM station_records" << denied;
        QTest::newRow("station may not empty the table") << station << "TRUNCATE station_records" << denied;
        QTest::newRow("station may not drop the table") << station << "DROP TABLE station_records" << denied;
        // SET LOCAL lasts until the end of its transaction, hence the BEGIN and COMMIT around the
        // upsert. ON CONFLICT DO UPDATE needs both INSERT and UPDATE, and SELECT on station, the
        // column that decides the conflict, so this one row covers all three privileges.
        QTest::newRow("station upserts its health")
            << station
            << "BEGIN; SET LOCAL synchronous_commit = local; "
               "INSERT INTO station_status AS s (station, store, host, program_version, time_zone, last_contact, "
               "rows_waiting, last_seq, updated_at) "
               "VALUES ('press-04', '6f1c7a52-1d2b-4c1e-9a43-0d3e5b7c9a10', 'host4', '1.0', 'Europe/Berlin', now(), 0, "
               "1, now()) "
               "ON CONFLICT (station) DO UPDATE SET last_contact = excluded.last_contact, "
               "updated_at = excluded.updated_at; "
               "COMMIT"
            << QString();
        QTest::newRow("station may not delete health rows") << station << "DELETE FROM station_status" << denied;
        // The same statement as the permitted insert above except for the station name, so the
        // refusal can only come from press-05 not being given to press04.
        QTest::newRow("station may not insert under another station's name")
            << station
            << "INSERT INTO station_records (station, store, seq, time, result, month) "
               "VALUES ('press-05', gen_random_uuid(), 1, localtimestamp, 'PASS', date_trunc('month', localtimestamp)) "
               "ON CONFLICT DO NOTHING"
            << denied;
        // No press-05 health row exists yet at this point, so it is the insert that is refused.
        // Changing a press-05 row that does exist is tried in forgedRowsNeverReplaceAStationsOwn.
        QTest::newRow("station may not write another station's health")
            << station
            << "INSERT INTO station_status (station, updated_at) VALUES ('press-05', now() + interval '1 year') "
               "ON CONFLICT (station) DO UPDATE SET updated_at = excluded.updated_at"
            << denied;
        // station_logins decides which stations a login may write, so a login able to insert here
        // could give itself any station.
        QTest::newRow("station may not assign itself a station")
            << station << "INSERT INTO station_logins VALUES ('press04', 'press-05')" << denied;
        // Needs the TEMPORARY privilege on the database, which is separate from the right to
        // create tables in the schema that the engineer is refused below. The table belongs to its
        // session and goes with it.
        QTest::newRow("station makes its batch table")
            << station << "CREATE TEMP TABLE batch (seq bigint)" << QString();
        QTest::newRow("engineer reads the last records")
            << engineer << "SELECT count(*) FROM station_last_record" << QString();
        QTest::newRow("engineer reads the hourly yield")
            << engineer << "SELECT count(*) FROM station_hourly_yield" << QString();
        QTest::newRow("engineer reads the health") << engineer << "SELECT count(*) FROM station_status" << QString();
        QTest::newRow("engineer reads the records") << engineer << "SELECT count(*) FROM station_records" << QString();
        // The month 0001-01-01 is what a record without a valid time carries, as the rows loaded
        // in viewsReadTheIndexes show.
        QTest::newRow("engineer may not insert")
            << engineer
            << "INSERT INTO station_records (station, store, seq, month) VALUES ('x', gen_random_uuid(), 1, "
               "'0001-01-01')"
            << denied;
        QTest::newRow("engineer may not change health")
            << engineer << "UPDATE station_status SET rows_waiting = 0" << denied;
        QTest::newRow("engineer may not create a table") << engineer << "CREATE TABLE mine (a int)" << denied;
        // The station '*' stands for every station, so this row would open the whole line to the
        // engineer's login for writing.
        QTest::newRow("engineer may not assign stations")
            << engineer << "INSERT INTO station_logins VALUES ('quality', '*')" << denied;
    }

    void rolesHaveLeastPrivileges()
    {
        QFETCH(QString, role);
        QFETCH(QString, sql);
        QFETCH(QString, sqlstate);
        // The statement runs under the row's own login, not the owner's, because row-level
        // security does not bind the owner. Failures are compared by SQLSTATE, since the wording
        // of a message can change with the server's language.
        const SqlAnswer a = runAs(cluster_.conninfo(role, kLine), sql);
        if (sqlstate.isEmpty())
            QVERIFY2(a.ok, qPrintable(a.error));
        else
            QCOMPARE(a.sqlstate, sqlstate);
    }

    // The program itself, logged in as a station, needs no more than the file gives.
    void programForwardsAsTheStationRole()
    {
        // Uses press-07, the second station given to press04. The privilege checks have already
        // inserted under press-04, while press-07 has no rows yet, so the count below can be
        // exactly 30.
        Station s;
        CentralLink link(configFor(cluster_.conninfo(QStringLiteral("press04"), kLine), QStringLiteral("press-07")),
                         s.store.connection(), s.path(), quickOptions());
        // Connected before the first write, so that the signal for these rows reaches the link.
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 30));
        // The QTRY macros run the event loop while they wait, which the link needs for its
        // signals. The 30 seconds are an upper limit: the wait ends as soon as the state matches.
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(centralStatusText(link.status()), QStringLiteral("Server: up to date"));
        QCOMPARE(
            cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'press-07'"), kLine),
            std::int64_t(30));
        // The engineer's login reads what the station's login wrote. Thirty records were sent, and
        // the view must give one row for the station.
        const SqlAnswer last
            = runAs(cluster_.conninfo(QStringLiteral("quality"), kLine),
                    QStringLiteral("SELECT reading0 FROM station_last_record WHERE station = 'press-07'"));
        QVERIFY2(last.ok, qPrintable(last.error));
        QCOMPARE(last.rows.size(), std::size_t(1));
    }

    // A login with another station's name and numbers in hand (the owner
    // reads them out here; the forger cannot) still cannot put rows there,
    // read them, or move that station's health row: the station's own rows
    // all arrive as it recorded them.
    void forgedRowsNeverReplaceAStationsOwn()
    {
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE ROLE press05 LOGIN IN ROLE tarnwick_station; "
                                      "CREATE ROLE press06 LOGIN IN ROLE tarnwick_station; "
                                      "INSERT INTO station_logins VALUES ('press05', 'press-05'), "
                                      "('press06', 'press-06')"),
                       &ok, kLine);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        Station s;
        CentralLink link(configFor(cluster_.conninfo(QStringLiteral("press05"), kLine), QStringLiteral("press-05")),
                         s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 10));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        // The health row has to exist before the forger's UPDATE. Without it the UPDATE would
        // change nothing simply because there was nothing to change, and the check on updated_at
        // would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(
            cluster_.number(QStringLiteral("SELECT count(*) FROM station_status WHERE station = 'press-05'"), kLine),
            std::int64_t(1), 30000);
        // The value the link writes to the store column. It is read from the station's local
        // store, since the forger's login cannot see it on the server.
        const QString store = storeIdentity(s.store.connection());

        const QString forger = cluster_.conninfo(QStringLiteral("press06"), kLine);
        // Forged rows carry reading0 = -1, while the station's own readings are 0 or more. The
        // last counts tell the two apart by that.
        const SqlAnswer forged
            = runAs(forger,
                    QStringLiteral("INSERT INTO station_records (station, store, seq, time_text, reading0, "
                                   "result, month) SELECT 'press-05', '%1', g, 'forged', -1, 'PASS', '0001-01-01' "
                                   "FROM generate_series(11, 110) g ON CONFLICT DO NOTHING")
                        .arg(store));
        QCOMPARE(forged.sqlstate, QStringLiteral("42501"));
        // Row-level security refuses a forbidden INSERT with an error but only filters SELECT and
        // UPDATE. Both statements from here on must therefore succeed and find no rows: the count
        // is 0 and the UPDATE moves nothing.
        const SqlAnswer seen
            = runAs(forger, QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'press-05'"));
        QVERIFY2(seen.ok, qPrintable(seen.error));
        QCOMPARE(seen.rows.at(0).at(0), QStringLiteral("0"));
        const SqlAnswer moved = runAs(forger,
                                      QStringLiteral("UPDATE station_status SET updated_at = now() + interval "
                                                     "'1 year' WHERE station = 'press-05'"));
        QVERIFY2(moved.ok, qPrintable(moved.error));
        // Asked through the owner's connection, which sees every row. A health row the forger had
        // moved would lie a year ahead, far beyond the one day allowed here.
        QCOMPARE(cluster_.number(QStringLiteral("SELECT count(*) FROM station_status WHERE station = 'press-05' "
                                                "AND updated_at > now() + interval '1 day'"),
                                 kLine),
                 std::int64_t(0));

        QVERIFY(s.write(10, 100));
        // Distinct readings are counted so that a record sent twice cannot stand in for a missing
        // one: 10 records from the first write and 100 from the second make 110. The plain count
        // further down then shows that nothing else is stored under the station.
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(QStringLiteral("SELECT count(DISTINCT reading0) FROM station_records "
                                                                 "WHERE station = 'press-05' AND reading0 >= 0"),
                                                  kLine),
                                  std::int64_t(110), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);
        QCOMPARE(
            cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE station = 'press-05'"), kLine),
            std::int64_t(110));
    }

    // A login that station_logins does not give the station: its rows wait,
    // the status line says why in a phrase of its own, and they go once the
    // owner adds the row docs/server.md shows.
    void rowsOfAStationNotGivenWait_data()
    {
        QTest::addColumn<bool>("givenAtFirst"); // then taken away
        QTest::addColumn<bool>("restarted"); // after it was taken away
        QTest::newRow("not given from the start") << false << false;
        QTest::newRow("taken away while sending") << true << false;
        // The rows the server acknowledged are hidden from the new session:
        // they are not taken for rows the server lost.
        QTest::newRow("taken away, then the station starts again") << true << true;
    }
    void rowsOfAStationNotGivenWait()
    {
        QFETCH(bool, givenAtFirst);
        QFETCH(bool, restarted);
        const QString login = QStringLiteral("press07%1%2").arg(int(givenAtFirst)).arg(int(restarted));
        const QString station = QStringLiteral("press-77-%1%2").arg(int(givenAtFirst)).arg(int(restarted));
        const QString assign = QStringLiteral("INSERT INTO station_logins VALUES ('%1', '%2')").arg(login, station);
        const QString held = QStringLiteral("SELECT count(*) FROM station_records WHERE station = '%1'").arg(station);
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE tarnwick_station").arg(login), &ok, kLine);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        Station s;
        // A second call opens a new link over the same local store, as a restarted program would,
        // with the record of what was already sent still there.
        auto start = [&] {
            auto link = std::make_unique<CentralLink>(configFor(cluster_.conninfo(login, kLine), station),
                                                      s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
            return link;
        };
        std::unique_ptr<CentralLink> running = start();
        // The rows the server holds before the station is taken away: 0 or 5. The later counts
        // build on it.
        std::int64_t sent = 0;
        if (givenAtFirst) {
            cluster_.query(assign, &ok, kLine);
            QVERIFY2(ok, qPrintable(cluster_.error()));
            QVERIFY(s.write(0, 5));
            QTRY_COMPARE_WITH_TIMEOUT(running->status().state, ServerState::UpToDate, 30000);
            sent = 5;
            // The link is not told and keeps running. In the case without a restart, the rows
            // written afterwards must be refused although the link began with the right to write.
            cluster_.query(QStringLiteral("DELETE FROM station_logins WHERE login = '%1'").arg(login), &ok, kLine);
            QVERIFY2(ok, qPrintable(cluster_.error()));
        }
        if (restarted) {
            // Destroys the old link before the new one is built. Assigning start() directly would
            // construct the second link first, and two would work on one store for a moment.
            running.reset();
            running = start();
        }
        // Taken only after the possible restart, because a reference to the first link would be
        // left dangling by the reset.
        const CentralLink& link = *running;
        // Starts at 100 to keep these readings apart from those of the first write.
        QVERIFY(s.write(100, 20));
        const QString phrase = QStringLiteral("Server: this login may not write station %1").arg(station);
        // Only the start of the phrase is compared, as more text may follow. The longer status
        // text must also name station_logins, the table the owner has to change.
        QTRY_VERIFY2_WITH_TIMEOUT(centralStatusPhrase(link.status()).startsWith(phrase),
                                  qPrintable(centralStatusPhrase(link.status())), 30000);
        QVERIFY2(centralStatusText(link.status()).contains(QStringLiteral("station_logins")),
                 qPrintable(centralStatusText(link.status())));
        // Exactly 20 in each of the three cases. In the last two the server already holds 5
        // acknowledged rows that this login can no longer see, and counting them as unsent would
        // give 25.
        QTRY_COMPARE_WITH_TIMEOUT(link.status().waiting, std::int64_t(20), 30000);
        QCOMPARE(centralStatusNotice(link.status()), QString());
        // Counted as the owner: the earlier rows are still there, and none of the 20 new ones got
        // through.
        QCOMPARE(cluster_.number(held, kLine), sent);

        // Nothing is written, woken or restarted after this. The link must try again by itself,
        // and the total rises to 20, or to 25 where 5 rows had gone before.
        cluster_.query(assign, &ok, kLine);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(held, kLine), sent + 20, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link.status()), QStringLiteral("Server: up to date"), 30000);
    }

    // One login for the line (station '*') writes every station; the
    // engineer reads every station's rows.
    void lineLoginWritesEveryStationAndTheEngineerReadsAll()
    {
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE ROLE line01 LOGIN IN ROLE tarnwick_station; "
                                      "INSERT INTO station_logins VALUES ('line01', '*')"),
                       &ok, kLine);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        Station a, b;
        const QString conninfo = cluster_.conninfo(QStringLiteral("line01"), kLine);
        CentralLink linkA(configFor(conninfo, QStringLiteral("line-a")), a.store.connection(), a.path(),
                          quickOptions());
        CentralLink linkB(configFor(conninfo, QStringLiteral("line-b")), b.store.connection(), b.path(),
                          quickOptions());
        connect(&a.store, &RecordStore::rowsAppended, &linkA, &CentralLink::wake);
        connect(&b.store, &RecordStore::rowsAppended, &linkB, &CentralLink::wake);
        QVERIFY(a.write(0, 7));
        QVERIFY(b.write(0, 9));
        QTRY_COMPARE_WITH_TIMEOUT(linkA.status().state, ServerState::UpToDate, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(linkB.status().state, ServerState::UpToDate, 30000);
        const QString counts = QStringLiteral("SELECT station, count(*) FROM station_records WHERE station IN "
                                              "('line-a', 'line-b') GROUP BY 1 ORDER BY 1");
        // The lines helper puts '|' between columns and a newline between rows. The different
        // numbers, 7 and 9, would show rows filed under the wrong station.
        QCOMPARE(lines(cluster_.query(counts, &ok, kLine)), QStringLiteral("line-a|7\nline-b|9"));

        const QString everything = QStringLiteral("SELECT (SELECT count(*) FROM station_records), "
                                                  "(SELECT count(*) FROM station_status), "
                                                  "(SELECT count(*) FROM station_logins)");
        const SqlAnswer engineer = runAs(cluster_.conninfo(QStringLiteral("quality"), kLine), everything);
        QVERIFY2(engineer.ok, qPrintable(engineer.error));
        // Row-level security does not hold back the owner's connection, so equal counts in all
        // three tables mean that nothing is hidden from the engineer.
        QCOMPARE(lines(engineer.rows), lines(cluster_.query(everything, &ok, kLine)));
        // This test alone adds 7 + 9 = 16 records. More than that means the engineer also sees
        // stations other than these two.
        QVERIFY(engineer.rows.at(0).at(0).toLongLong() > 16);
    }

    // Loads enough rows for the planner to prefer an index, then checks two things: that the plans
    // use the intended indexes, and that each view gives the same rows as a plain query over the
    // records.
    void viewsReadTheIndexes()
    {
        // A line's worth of rows, so that the planner sees a table worth an
        // index: 20 stations, a record every few seconds, a few without a
        // valid time.
        bool ok = false;
        // Record g lies (200000 - g) * 3 s in the past, so the newest is from now and the oldest
        // almost seven days old. Twenty stations take turns, which gives each a record a minute.
        // Every 997th has no time and gets the month 0001-01-01; every 31st is a FAIL. LATERAL
        // computes the time once, so time and month agree. ANALYZE gives the planner its
        // statistics at once instead of waiting for autovacuum.
        cluster_.query(QStringLiteral("INSERT INTO station_records (station, store, seq, time, result, month) "
                                      "SELECT 'st-' || lpad((g % 20)::text, 2, '0'), "
                                      "('00000000-0000-0000-0000-0000000000' || lpad((g % 20)::text, 2, '0'))::uuid, "
                                      "g, t, CASE WHEN g % 31 = 0 THEN 'FAIL' ELSE 'PASS' END, "
                                      "coalesce(date_trunc('month', t)::date, '0001-01-01') "
                                      "FROM generate_series(1, 200000) g, LATERAL (SELECT CASE WHEN g % 997 = 0 "
                                      "THEN NULL ELSE localtimestamp - (200000 - g) * interval '3 s' END) AS x(t); "
                                      "ANALYZE station_records; "
                                      "ANALYZE station_hourly_counts"),
                       &ok, kLine);
        QVERIFY2(ok, qPrintable(cluster_.error()));

        // The plans are asked for as the engineer because row-level security adds its conditions
        // to the query. A plan made for the owner would lack them and could look better than the
        // one engineers get.
        const QString engineer = cluster_.conninfo(QStringLiteral("quality"), kLine);
        const SqlAnswer lastPlan = runAs(engineer, QStringLiteral("EXPLAIN SELECT * FROM station_last_record"));
        QVERIFY2(lastPlan.ok, qPrintable(lastPlan.error));
        const QString last = lines(lastPlan.rows);
        QVERIFY2(!last.contains(QStringLiteral("Seq Scan")), qPrintable(last));
        // An index of the partitioned table is read in each month's part of it.
        auto usesIndex = [&](const QString& plan, const QString& index) {
            // pg_inherits lists the index's part in each month, and one part being used is enough.
            // EXPLAIN writes "Index Scan using name" or "Index Only Scan using name", while a
            // bitmap scan says "on" and does not count here. The space after the name keeps a
            // longer name with the same beginning from matching.
            const auto parts = cluster_.query(
                QStringLiteral("SELECT inhrelid::regclass::text FROM pg_inherits WHERE inhparent = '%1'::regclass")
                    .arg(index),
                &ok, kLine);
            for (const QStringList& part : parts)
                if (plan.contains(QRegularExpression(QStringLiteral("Index (Only )?Scan using %1 ").arg(part.at(0)))))
                    return true;
            return false;
        };
        QVERIFY2(usesIndex(last, QStringLiteral("station_records_station_time_idx")), qPrintable(last));
        // The same rows as the plain query that reads the whole table.
        // (Rows of one station at the same time are alike to both.)
        const SqlAnswer viaView
            = runAs(engineer, QStringLiteral("SELECT station, time FROM station_last_record ORDER BY station"));
        // DISTINCT ON keeps the first row of each station. NULLS LAST is needed because descending
        // order puts nulls first, and a record without a time would then pass for the newest.
        const SqlAnswer plain = runAs(engineer,
                                      QStringLiteral("SELECT DISTINCT ON (station) station, time "
                                                     "FROM station_records ORDER BY station, time DESC NULLS LAST"));
        QVERIFY2(viaView.ok && plain.ok, qPrintable(viaView.error + plain.error));
        // The 20 stations loaded above and at least 'early' from initTestCase. It also rules out
        // that two empty answers are compared.
        QVERIFY(viaView.rows.size() > 20);
        QCOMPARE(lines(viaView.rows), lines(plain.rows));

        // The current hour and the 23 before it, cut at full hours so that the view and the plain
        // query cover the same ones. At 14:20 the range begins at 15:00 on the day before.
        const QString day = QStringLiteral(" WHERE hour >= date_trunc('hour', localtimestamp) - interval '23 hours'");
        const SqlAnswer yieldPlan = runAs(engineer, QStringLiteral("EXPLAIN SELECT * FROM station_hourly_yield") + day);
        QVERIFY2(yieldPlan.ok, qPrintable(yieldPlan.error));
        const QString yield = lines(yieldPlan.rows);
        // From the counts the trigger keeps, never from the records.
        QVERIFY2(!yield.contains(QStringLiteral("Seq Scan")), qPrintable(yield));
        QVERIFY2(yield.contains(QStringLiteral("station_hourly_counts_hour_idx")), qPrintable(yield));
        // The records table's indexes begin with its name as well, so this also excludes a plan
        // that reaches the records through one of them.
        QVERIFY2(!yield.contains(QStringLiteral("station_records")), qPrintable(yield));
        const SqlAnswer hours = runAs(engineer,
                                      QStringLiteral("SELECT station, hour, records, passed, failed, yield_percent "
                                                     "FROM station_hourly_yield")
                                          + day + QStringLiteral(" ORDER BY 1, 2"));
        // Works out the view's figures again from the records. Records without a time drop out
        // here, since a comparison with null is not true.
        const SqlAnswer grouped = runAs(
            engineer,
            QStringLiteral("SELECT station, date_trunc('hour', time) AS hour, count(*), "
                           "count(*) FILTER (WHERE result = 'PASS'), count(*) FILTER (WHERE result = 'FAIL'), "
                           "round(100.0 * count(*) FILTER (WHERE result = 'PASS') / count(*), 2) "
                           "FROM station_records WHERE time >= date_trunc('hour', localtimestamp) - interval '23 "
                           "hours' GROUP BY 1, 2 ORDER BY 1, 2"));
        QVERIFY2(hours.ok && grouped.ok, qPrintable(hours.error + grouped.error));
        // Each station has a record a minute, so 23 full hours give 20 * 23 = 460 rows. The
        // current hour is left out of the minimum, as it may have only just begun.
        QVERIFY(hours.rows.size() >= 20 * 23);
        QCOMPARE(lines(hours.rows), lines(grouped.rows));

        // Eight hours at one record every 3 s are 9600 of the 200000 rows loaded above, few enough
        // for the planner to prefer the index on time.
        const SqlAnswer shiftPlan = runAs(engineer,
                                          QStringLiteral("EXPLAIN SELECT * FROM station_records "
                                                         "WHERE time >= localtimestamp - interval '16 hours' "
                                                         "AND time < localtimestamp - interval '8 hours'"));
        QVERIFY2(shiftPlan.ok, qPrintable(shiftPlan.error));
        QVERIFY2(usesIndex(lines(shiftPlan.rows), QStringLiteral("station_records_time_idx")),
                 qPrintable(lines(shiftPlan.rows)));

        // About 9600 / 31 = 310 failures fall in these eight hours. The index on time could answer
        // this too, but it would read some thirty rows for each one wanted, so the plan must
        // choose the index for failures.
        const SqlAnswer failPlan = runAs(engineer,
                                         QStringLiteral("EXPLAIN SELECT * FROM station_records WHERE result = 'FAIL' "
                                                        "AND time >= localtimestamp - interval '8 hours'"));
        QVERIFY2(failPlan.ok, qPrintable(failPlan.error));
        QVERIFY2(usesIndex(lines(failPlan.rows), QStringLiteral("station_records_fail_idx")),
                 qPrintable(lines(failPlan.rows)));
    }

    // The owner runs the file on a fresh database: it says nothing but
    // what went wrong, and leaves its version for an upgrade to read.
    void freshDatabaseHearsNoNotice()
    {
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE DATABASE line_fresh"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QString said;
        QVERIFY(applySchema(QStringLiteral("line_fresh"), &said));
        QVERIFY2(!said.contains(QStringLiteral("NOTICE")), qPrintable(said));
        // The version is kept as the comment on the station_records table, which obj_description
        // reads. When the schema's version changes, this text has to change with it.
        QCOMPARE(lines(cluster_.query(QStringLiteral("SELECT obj_description('station_records'::regclass, 'pg_class')"),
                                      &ok, QStringLiteral("line_fresh"))),
                 QStringLiteral("tarnwick server schema 3"));
    }

    // The file run where an older version's table holds the line's history
    // (no indexes yet, no statistics, autovacuum not come by): the yield of
    // the last hours is counted from that history and read from the counts
    // through their hour's index straight away.
    void historyTableIsReadyForTheViews()
    {
        const QString db = QStringLiteral("line_history");
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE DATABASE line_history"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        // This older table has neither the month nor the recorded_at column that other tests fill.
        // Its 400000 rows, 3 s apart, reach back nearly 14 days. Autovacuum is switched off for it
        // so that no statistics turn up by themselves and hide that the file failed to gather
        // them.
        cluster_.query(QStringLiteral("CREATE TABLE station_records (station text, store uuid, seq bigint, "
                                      "time timestamp, time_text text, reading0 integer, reading1 double precision, "
                                      "reading2 integer, result text, reading4 integer, "
                                      "received_at timestamptz default now(), primary key (station, store, seq)) "
                                      "WITH (autovacuum_enabled = off); "
                                      "INSERT INTO station_records (station, store, seq, time, result) "
                                      "SELECT 'st-' || lpad((g % 20)::text, 2, '0'), "
                                      "('00000000-0000-0000-0000-0000000000' || lpad((g % 20)::text, 2, '0'))::uuid, "
                                      "g, localtimestamp - (400000 - g) * interval '3 s', "
                                      "CASE WHEN g % 31 = 0 THEN 'FAIL' ELSE 'PASS' END "
                                      "FROM generate_series(1, 400000) g"),
                       &ok, db);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QVERIFY(applySchema(db));
        // A plan made without statistics expects a third of the counts from
        // the index (the planner's guess for a range it knows nothing of),
        // and on a year of counts reads them all.
        const SqlAnswer yieldPlan
            = runAs(cluster_.conninfo(PgCluster::superuser(), db),
                    QStringLiteral("EXPLAIN (ANALYZE, TIMING OFF) SELECT * FROM station_hourly_yield "
                                   "WHERE hour >= date_trunc('hour', localtimestamp) - interval '23 hours'"));
        QVERIFY2(yieldPlan.ok, qPrintable(yieldPlan.error));
        const QString yield = lines(yieldPlan.rows);
        QVERIFY2(!yield.contains(QStringLiteral("Seq Scan")), qPrintable(yield));
        // Accepts a plain index scan ("using") and a bitmap one ("on"). From "rows=480 width=40)
        // (actual rows=480 loops=1)" the first group takes the planner's estimate and the second
        // the rows really read.
        const QRegularExpression scan(QStringLiteral(
            "Index Scan (?:using|on) station_hourly_counts_hour_idx .*rows=(\\d+) .*actual rows=(\\d+) "));
        const QRegularExpressionMatch found = scan.match(yield);
        QVERIFY2(found.hasMatch(), qPrintable(yield));
        const double expected = found.captured(1).toDouble();
        const double read = found.captured(2).toDouble();
        // The estimate must be within a factor of two of the rows read: for 480 read, between 241
        // and 959. Fourteen days of hourly counts for 20 stations are about 6700 rows, so a blind
        // guess of a third, about 2200, fails.
        QVERIFY2(read >= 20 * 23 && expected < 2 * read && read < 2 * expected, qPrintable(yield));
        QVERIFY2(!yield.contains(QStringLiteral("station_records")), qPrintable(yield));
        const SqlAnswer counted
            = runAs(cluster_.conninfo(PgCluster::superuser(), db),
                    QStringLiteral("SELECT sum(records), sum(passed), sum(failed) FROM station_hourly_yield"));
        QVERIFY2(counted.ok, qPrintable(counted.error));
        // Every 31st of the 400000 records failed: 400000 / 31 gives 12903 whole, and 387097
        // remain passed. The sums show that each older record was counted once.
        QCOMPARE(lines(counted.rows), QStringLiteral("400000|387097|12903"));
    }

    // The last 24 hours of the server's guide (docs/server.md), asked by
    // engineers whose sessions are in zones far apart, of a station whose
    // clock is in another: the same 24 hours.
    void lastDayIsTheSameInEveryZone()
    {
        QFile guide(QStringLiteral(TARNWICK_SERVER_GUIDE));
        QVERIFY(guide.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(guide.readAll());
        const qsizetype at = text.indexOf(QStringLiteral("WHERE recorded_at >= now() - interval '24 hours'"));
        QVERIFY(at > 0);
        // Searches backwards from the WHERE line for the opening fence; 7 is the length of that
        // marker with its newline. If there were no fence, the cut would begin at a wrong place,
        // and the check that the query starts with SELECT station would catch it.
        const qsizetype begin = text.lastIndexOf(QStringLiteral("```sql\n"), at) + 7;
        const QString query = text.mid(begin, text.indexOf(QStringLiteral("```"), at) - begin).trimmed();
        QVERIFY2(query.startsWith(QStringLiteral("SELECT station")), qPrintable(query));

        const QString db = QStringLiteral("line_zones");
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE DATABASE line_zones"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QVERIFY(applySchema(db));
        // A record a minute for two days, at a station 5:30 east of UTC.
        cluster_.query(QStringLiteral("INSERT INTO station_records (station, store, seq, time, result, recorded_at, "
                                      "month) SELECT 'st-in', gen_random_uuid(), g, t AT TIME ZONE 'Asia/Kolkata', "
                                      "'PASS', t, date_trunc('month', t AT TIME ZONE 'Asia/Kolkata') "
                                      "FROM generate_series(0, 2879) g, "
                                      "LATERAL (SELECT now() - g * interval '1 minute' - interval '30 s') AS x(t)"),
                       &ok, db);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        // Kiritimati is 14 hours ahead of UTC and Pago Pago 11 behind, 25 hours apart. A query
        // that compared local times would count different records in these sessions.
        for (const char* zone : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago", "America/Los_Angeles"}) {
            const SqlAnswer a = runAs(cluster_.conninfo(QStringLiteral("quality"), db)
                                          + QStringLiteral(" options='-c TimeZone=%1'").arg(QLatin1String(zone)),
                                      query);
            QVERIFY2(a.ok, qPrintable(a.error));
            // One record a minute gives 24 * 60 = 1440 in the last day, and as each of them is a
            // PASS the yield is 100.00.
            QCOMPARE(lines(a.rows), QStringLiteral("st-in|1440|0|100.00"));
        }
    }

    // A program that creates the table itself makes the file's indexes and
    // views with it.
    void programMakesTheSameIndexesAndViews()
    {
        bool ok = false;
        cluster_.query(QStringLiteral("CREATE DATABASE line_b"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        Station s;
        CentralLink link(
            configFor(cluster_.conninfo(PgCluster::superuser(), QStringLiteral("line_b")), QStringLiteral("press-09")),
            s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 5));
        QTRY_COMPARE_WITH_TIMEOUT(link.status().state, ServerState::UpToDate, 30000);

        // Compares the definitions as well as the names, since an index of the same name could
        // have other columns or another condition.
        const QString indexes = QStringLiteral(
            "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'station_records' ORDER BY 1");
        const auto made = cluster_.query(indexes, &ok, QStringLiteral("line_b"));
        QVERIFY2(ok, qPrintable(cluster_.error()));
        const auto shipped = cluster_.query(indexes, &ok, kLine);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QCOMPARE(made.size(), std::size_t(5)); // the primary key and four more
        QCOMPARE(lines(made), lines(shipped));

        const QString views = QStringLiteral("SELECT viewname FROM pg_views WHERE schemaname = 'public' ORDER BY 1");
        QCOMPARE(lines(cluster_.query(views, &ok, QStringLiteral("line_b"))),
                 QStringLiteral("station_hourly_yield\nstation_last_record"));
        QCOMPARE(lines(cluster_.query(views, &ok, kLine)), QStringLiteral("station_hourly_yield\nstation_last_record"));
        // PostgreSQL prints a view from its parsed form, so differences in layout between the
        // program's SQL and the file's do not matter, only differences in meaning.
        const QString yieldDefinition = QStringLiteral("SELECT pg_get_viewdef('station_hourly_yield')");
        QCOMPARE(lines(cluster_.query(yieldDefinition, &ok, QStringLiteral("line_b"))),
                 lines(cluster_.query(yieldDefinition, &ok, kLine)));
        QCOMPARE(lines(cluster_.query(QStringLiteral("SELECT station FROM station_last_record"), &ok,
                                      QStringLiteral("line_b"))),
                 QStringLiteral("press-09"));

        // The same counts, kept by the same triggers.
        const QString triggers = QStringLiteral("SELECT tgname, pg_get_triggerdef(oid) FROM pg_trigger "
                                                "WHERE tgrelid = 'station_records'::regclass AND NOT tgisinternal "
                                                "ORDER BY 1");
        const auto madeTriggers = cluster_.query(triggers, &ok, QStringLiteral("line_b"));
        // Fixes the number as well, because two empty lists would compare as equal.
        QCOMPARE(madeTriggers.size(), std::size_t(2));
        QCOMPARE(lines(madeTriggers), lines(cluster_.query(triggers, &ok, kLine)));
        const QString countIndexes = QStringLiteral(
            "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = 'station_hourly_counts' ORDER BY 1");
        QCOMPARE(lines(cluster_.query(countIndexes, &ok, QStringLiteral("line_b"))),
                 lines(cluster_.query(countIndexes, &ok, kLine)));
        // All five records are in the counts, so the triggers were in place before the first
        // record arrived.
        QCOMPARE(lines(cluster_.query(QStringLiteral("SELECT sum(records) FROM station_hourly_yield"), &ok,
                                      QStringLiteral("line_b"))),
                 QStringLiteral("5"));

        // The same row-level security as the file's.
        // The tables' own; the months' are the parent's (test_server_partitions).
        const QString policies = QStringLiteral(
            "SELECT tablename, policyname, permissive, roles, cmd, qual, with_check FROM pg_policies p "
            "WHERE schemaname = 'public' AND NOT (SELECT relispartition FROM pg_class WHERE oid = "
            "to_regclass(quote_ident(p.tablename))) ORDER BY 1, 2");
        const auto madePolicies = cluster_.query(policies, &ok, QStringLiteral("line_b"));
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QCOMPARE(madePolicies.size(), std::size_t(8));
        QCOMPARE(lines(madePolicies), lines(cluster_.query(policies, &ok, kLine)));
        // A policy has no effect until row-level security is enabled on its table, so this is
        // checked apart from the policies. It must not be forced: the owner has to stay exempt, as
        // the owner's own changes in these tests rely on that.
        const QString secured = QStringLiteral("SELECT relname FROM pg_class WHERE relrowsecurity AND NOT "
                                               "relforcerowsecurity AND relnamespace = 'public'::regnamespace "
                                               "AND NOT relispartition ORDER BY 1");
        QCOMPARE(lines(cluster_.query(secured, &ok, QStringLiteral("line_b"))),
                 QStringLiteral("station_hourly_counts\nstation_logins\nstation_records\nstation_status"));
        QCOMPARE(lines(cluster_.query(secured, &ok, kLine)),
                 QStringLiteral("station_hourly_counts\nstation_logins\nstation_records\nstation_status"));
    }

    // Rows under this station's key with other content (put there by the
    // owner, who is not bound): the station's own rows all reach the server
    // all the same, and the status never says "up to date" while one of
    // them is missing there. Rows sent again after the server lost them meet
    // them as new rows do: put there after the station found the loss and
    // before its rows came again.
    void otherRecordsUnderTheStationsNumbers_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("met by a batch") << QStringLiteral("batch");
        QTest::newRow("put there while the station was stopped") << QStringLiteral("stopped");
        QTest::newRow("met by rows sent again") << QStringLiteral("resend");
    }
    // The foreign rows take numbers 13 to 22 under the station's name and store. The three cases
    // differ in when the link meets them: in an ordinary batch, on starting again, or while
    // sending lost rows once more. All three end with 40 records of the station's own beside the
    // 10 foreign ones.
    void otherRecordsUnderTheStationsNumbers()
    {
        QFETCH(QString, when);
        const QString station = QStringLiteral("held-%1").arg(when);
        Station s;
        std::unique_ptr<CentralLink> link;
        // The station's own readings are 0 or more and the foreign rows carry -1. Counting
        // distinct readings keeps a record stored twice from hiding a missing one.
        const QString own = QStringLiteral("SELECT count(DISTINCT reading0) FROM station_records "
                                           "WHERE station = '%1' AND reading0 >= 0")
                                .arg(station);
        // How many records the station has written so far. It has to be raised with each write,
        // because the status handler below compares the server's count with it.
        std::int64_t written = 0;
        QStringList upToDateWhileMissing;
        auto start = [&] {
            link = std::make_unique<CentralLink>(configFor(cluster_.conninfo(PgCluster::superuser(), kLine), station),
                                                 s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
            // Checks the server each time the link reports that it is up to date, so even a brief
            // false report is caught. Mismatches are collected and verified at the end, because a
            // failing QVERIFY inside the lambda would only return from the lambda.
            connect(link.get(), &CentralLink::statusChanged, this, [&] {
                if (link->status().state != ServerState::UpToDate)
                    return;
                const std::int64_t held = cluster_.number(own, kLine);
                if (held != written)
                    upToDateWhileMissing << QStringLiteral("%1 of %2").arg(held).arg(written);
            });
        };
        start();
        // For a resend, all 40 records must have arrived before some can be lost. The other cases
        // stop at 10, so that numbers 13 to 22 are still free when the foreign rows go in.
        QVERIFY(s.write(0, when == QLatin1String("resend") ? 40 : 10));
        written = when == QLatin1String("resend") ? 40 : 10;
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(own, kLine), written, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(link->status().state, ServerState::UpToDate, 30000);
        if (when == QLatin1String("stopped"))
            link.reset();
        // Under the key the station's own rows get: the month of its clock.
        const QString others
            = QStringLiteral("INSERT INTO station_records (station, store, seq, time_text, reading0, result, month) "
                             "SELECT '%1', '%2', g, 'other', -1, 'FAIL', '%3' FROM generate_series(13, 22) g")
                  .arg(station, storeIdentity(s.store.connection()),
                       QDate::currentDate().toString(QStringLiteral("yyyy-MM-01")));
        // Uses the cluster's own connection, which would block while another session holds the
        // table lock. The resend case therefore inserts the same rows through the session that
        // holds it.
        auto putOthers = [&] {
            bool ok = false;
            cluster_.query(others, &ok, kLine);
            return ok;
        };
        if (when == QLatin1String("resend")) {
            // The server loses rows 11 to 30; the station's next session
            // finds that, and its rows wait behind a lock the others are put
            // in under, which they meet once it is let go.
            bool ok = false;
            cluster_.query(QStringLiteral("DELETE FROM station_records WHERE station = '%1' AND seq BETWEEN 11 AND 30")
                               .arg(station),
                           &ok, kLine);
            QVERIFY2(ok, qPrintable(cluster_.error()));
            // A separate connection, because the lock lasts only as long as its transaction, which
            // must stay open over several calls.
            PGconn* holder = PQconnectdb(cluster_.conninfo(PgCluster::superuser(), kLine).toUtf8().constData());
            // Closes the connection on the early return of a failed check too. The server then
            // rolls the transaction back and drops the lock, which would otherwise go on blocking
            // inserts.
            const auto finish = qScopeGuard([holder] { PQfinish(holder); });
            QCOMPARE(PQstatus(holder), CONNECTION_OK);
            // Both result kinds are accepted, since LOCK and INSERT return no rows and the SELECT
            // below does. The server's message is logged because the caller's QVERIFY would show
            // only false.
            auto exec = [holder](const QString& sql) {
                PGresult* r = PQexec(holder, sql.toUtf8().constData());
                const bool done = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
                if (!done)
                    qWarning("%s", PQresultErrorMessage(r));
                PQclear(r);
                return done;
            };
            // EXCLUSIVE mode blocks inserts but still lets other sessions read. The station's next
            // session can therefore find out which rows are missing, while its attempt to send
            // them again has to wait.
            QVERIFY(exec(QStringLiteral("BEGIN; LOCK TABLE station_records IN EXCLUSIVE MODE")));
            // Ends the link's session by its application name. The link has to connect again, and
            // its new session looks for rows the server lost.
            QVERIFY(exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                        "WHERE application_name = 'tarnwick:%1'")
                             .arg(station)));
            // Rows 11 to 30 are the 20 that were deleted. Once the status says so, the check is
            // over and the resend cannot have got through yet, which is the moment the foreign
            // rows have to go in.
            QTRY_VERIFY2_WITH_TIMEOUT(
                centralStatusText(link->status()).startsWith(u"Server lost 20 record(s) already sent"),
                qPrintable(centralStatusText(link->status())), 30000);
            QVERIFY(exec(others));
            // Makes the foreign rows visible and lets go of the lock in one step, so the waiting
            // rows meet them at numbers 13 to 22.
            QVERIFY(exec(QStringLiteral("COMMIT")));
        } else {
            // For a batch, the foreign rows are there before records 11 to 40 are written, so the
            // running link meets them on sending. For a stopped station the records are written
            // first with no link, then the foreign rows go in and a new link starts.
            if (when == QLatin1String("batch"))
                QVERIFY2(putOthers(), qPrintable(cluster_.error()));
            QVERIFY(s.write(10, 30));
            written = 40;
            if (when == QLatin1String("stopped")) {
                QVERIFY2(putOthers(), qPrintable(cluster_.error()));
                start();
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(own, kLine), std::int64_t(40), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(link->status().state, ServerState::UpToDate, 30000);
        QVERIFY2(upToDateWhileMissing.isEmpty(), qPrintable(upToDateWhileMissing.join(u", ")));
        // The station's 40 and the 10 foreign rows: sending the station's own must neither
        // overwrite nor remove the others.
        QCOMPARE(cluster_.number(
                     QStringLiteral("SELECT count(*) FROM station_records WHERE station = '%1'").arg(station), kLine),
                 std::int64_t(50));
        // The ten foreign rows add one to this number, not ten.
        QCOMPARE(link->status().heldOther, std::uint64_t(1));
        if (when == QLatin1String("resend")) {
            // Nothing more of the station's went again: rows 11 and 12 under
            // their own identity, 13 to 30 under one of their own, no row twice.
            QCOMPARE(cluster_.number(QStringLiteral("SELECT count(*) FROM station_records WHERE station = '%1' "
                                                    "AND reading0 >= 0")
                                         .arg(station),
                                     kLine),
                     std::int64_t(40));
            // One identity is the original, which the foreign rows carry too, and the other is the
            // one that rows 13 to 30 went under.
            QCOMPARE(
                cluster_.number(QStringLiteral("SELECT count(DISTINCT store) FROM station_records WHERE station = '%1'")
                                    .arg(station),
                                kLine),
                std::int64_t(2));
            // The next session's check finds nothing lost: the rows that
            // went again under an identity of their own are looked for there.
            bool ok = false;
            cluster_.query(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                          "WHERE application_name = 'tarnwick:%1'")
                               .arg(station),
                           &ok, kLine);
            QVERIFY2(ok, qPrintable(cluster_.error()));
            // A new record gives the next session something to deliver. The count of 41 then shows
            // that it has really worked, where an "up to date" left over from the session before
            // would prove nothing.
            QVERIFY(s.write(40, 1));
            written = 41;
            QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(own, kLine), std::int64_t(41), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(link->status().state, ServerState::UpToDate, 30000);
            QCOMPARE(link->status().lost, std::int64_t(0));
            QCOMPARE(link->status().lostDeleted, std::int64_t(0));
            QVERIFY2(upToDateWhileMissing.isEmpty(), qPrintable(upToDateWhileMissing.join(u", ")));
        }
    }

private:
    // The text psql printed goes to said when the caller passes one; only the test for notices
    // does.
    bool applySchema(const QString& dbname, QString* said = nullptr) { return cluster_.applySchema(dbname, said); }

    // A member rather than a local, so the server outlasts the links and stations that the tests
    // create on their stacks.
    ServerCluster cluster_;
};

// Runs the tests under a QCoreApplication, so there is an event loop for signals and timed waits
// but no need for a display. The moc file is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerSchema)
#include "test_server_schema.moc"
