// The records partitioned by month, against a real server set up by
// sql/server_schema.sql as the owner runs it: every record once and in the
// month of its stored time, whether it goes once, again from the outbox (a
// station stopped before it emptied it) or again from "data" after a
// restore; a record without a valid time in the default partition; a month
// not made yet made by the station itself, also when readers hold the
// table; the hourly counts as a GROUP BY after all this; row-level security
// through each month's own name; a seq under two months told and never
// hiding a lost row; a server of an older schema (one table) still written.

#include <memory>

#include <QDate>
#include <QDir>
#include <QtTest>

#include <libpq-fe.h>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "central_link/row_encoding.h"
#include "central_link/server_schema.h"
#include "db/sqlite_db.h"
#include "server_fixture.h"
#include "sql_answer.h"
#include "station_fixture.h"
#include "store/record_store.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

const QString kDatabase = QStringLiteral("line_months");
const QString kStation = QStringLiteral("press-04");
const QString kLogin = QStringLiteral("press04");
const QString kOtherLogin = QStringLiteral("press05");
const QString kEngineer = QStringLiteral("quality");

// Records over months made ahead and not made yet, before and after this
// one, and times no month holds: what each row's month and partition must
// be is read from its own time text.
QStringList timesOverTheMonths()
{
    QStringList times;
    int second = 0;
    for (const int months : {0, -1, 3, 12, 40, -30, 0})
        for (int i = 0; i < 5; ++i)
            times << timeIn(months, ++second);
    times << QStringLiteral("20261322063001") << QStringLiteral("garbage") << QString() << QStringLiteral("2027")
          << timeIn(0, ++second);
    return times;
}

// What the server holds of the station: each row's seq, its month, the
// partition it is in, its time text; one line a row.
const QString kWhere
    = QStringLiteral("SELECT seq, month, tableoid::regclass, time_text FROM station_records WHERE station = "
                     "'press-04' ORDER BY seq, month");
// The partition each row belongs in, by its time text alone.
const QString kMisplaced = QStringLiteral(
    "SELECT count(*) FROM station_records WHERE station = 'press-04' AND tableoid::regclass::text <> CASE "
    "WHEN time IS NULL THEN 'station_records_bad_time' ELSE 'station_records_' || to_char(time, 'YYYY_MM') END");

ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(5000ms);
    o.refusedRetrySoon = 200ms;
    return o;
}

} // namespace

class TestServerPartitions : public QObject, public ServerCase {
    Q_OBJECT

public:
    TestServerPartitions() : ServerCase(kDatabase, kEngineer) { }

private slots:
    void initTestCase()
    {
        TARNWICK_START_TEST_SERVER(cluster_);
        QVERIFY2(cluster_.makeRoles({kLogin, kOtherLogin}, {kEngineer}), qPrintable(cluster_.error()));
    }

    void init()
    {
        QVERIFY2(cluster_.freshDatabase(kDatabase), qPrintable(cluster_.error()));
        query(QStringLiteral("INSERT INTO station_logins VALUES ('%1', 'press-04'), ('%2', 'press-05')")
                  .arg(kLogin, kOtherLogin),
              kDatabase);
    }

    // The same rows twice: the second time from the outbox, as after a
    // station stopped between the server's commit and the outbox's delete,
    // or from "data" after a restore of a dump older than them. Each row is
    // held once, in the month its own text names, the same month both
    // times; the months not made yet are made by the station.
    void everyRecordOnceInItsMonth_data()
    {
        QTest::addColumn<QString>("again");
        QTest::newRow("sent again from the outbox") << QStringLiteral("outbox");
        QTest::newRow("sent again from data after a restore") << QStringLiteral("restore");
    }

    void everyRecordOnceInItsMonth()
    {
        QFETCH(QString, again);
        Station s;
        const QStringList times = timesOverTheMonths();
        const QString dump = QDir(cluster_.path()).filePath(QStringLiteral("months.dump"));
        if (again == QLatin1String("restore"))
            QVERIFY2(cluster_.tool(QStringLiteral("pg_dump"),
                                   {QStringLiteral("-Fc"), QStringLiteral("-f"), dump, kDatabase}),
                     qPrintable(cluster_.error()));

        // First held by a link that cannot reach its database, so the
        // outbox can be kept as it was before the rows went.
        {
            CentralLink waiting(configFor(cluster_.conninfo(kLogin, QStringLiteral("no_such_db")), kStation),
                                s.store.connection(), s.path(), quickOptions());
            QVERIFY(writeRows(s, times));
            QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(times.size()));
        }
        s.store.connection().exec("CREATE TABLE kept_outbox AS SELECT * FROM central_outbox");

        auto link = start(s);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0), 30000);
        const QString first = lines(rowsOf(kWhere));
        QCOMPARE(std::int64_t(rowsOf(kWhere).size()), std::int64_t(times.size()));
        QCOMPARE(number(kMisplaced), std::int64_t(0));
        QCOMPARE(number(QStringLiteral("SELECT count(*) FROM station_records_bad_time")), std::int64_t(4));
        // The months not made ahead, made by the station, as the owner would.
        for (const int months : {40, -30}) {
            const QString part = QStringLiteral("station_records_") + monthFromNow(months).toString("yyyy_MM");
            QCOMPARE(lines(rowsOf(QStringLiteral("SELECT pg_get_userbyid(relowner), relrowsecurity FROM pg_class "
                                                 "WHERE oid = '%1'::regclass")
                                      .arg(part))),
                     PgCluster::superuser() + QStringLiteral("|t"));
        }

        if (again == QLatin1String("outbox")) {
            link.reset();
            s.store.connection().exec("INSERT INTO central_outbox SELECT * FROM kept_outbox");
            QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(times.size()));
            link = start(s);
            QTRY_COMPARE_WITH_TIMEOUT(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0), 30000);
        } else {
            // Over the table beside the running station: the rows are gone,
            // the months made since with them.
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   {QStringLiteral("--clean"), QStringLiteral("--single-transaction"),
                                    QStringLiteral("-d"), kDatabase, dump}),
                     qPrintable(cluster_.error()));
            QCOMPARE(number(QStringLiteral("SELECT count(*) FROM station_records")), std::int64_t(0));
            QVERIFY(writeRows(s, {timeIn(0, 3000)}));
            link->wake();
            QTRY_COMPARE_WITH_TIMEOUT(number(QStringLiteral("SELECT count(DISTINCT seq) FROM station_records")),
                                      std::int64_t(times.size() + 1), 60000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        QString held = lines(rowsOf(kWhere));
        if (again == QLatin1String("restore"))
            held = held.section(u'\n', 0, int(times.size()) - 1);
        QCOMPARE(held, first);
        QCOMPARE(number(kMisplaced), std::int64_t(0));
        QVERIFY(yieldIsTheRecords());
    }

    // Making a month locks the whole table and waits behind its readers
    // (an engineer's long report, say): the station gives up after a
    // moment, says so, and tries again until the readers are done.
    void newMonthWaitsForTheReaders()
    {
        PGconn* reader = PQconnectdb(cluster_.conninfo(kEngineer, kDatabase).toUtf8().constData());
        QCOMPARE(PQstatus(reader), CONNECTION_OK);
        PQclear(PQexec(reader, "BEGIN; SELECT count(*) FROM station_records"));
        Station s;
        auto link = start(s);
        QVERIFY(writeRows(s, {timeIn(50, 1), timeIn(50, 2)}));
        link->wake();
        const QString phrase = QStringLiteral("Server: a new month waits for the readers (retrying)");
        QTRY_VERIFY2_WITH_TIMEOUT(centralStatusPhrase(link->status()).startsWith(phrase),
                                  qPrintable(centralStatusPhrase(link->status())), 30000);
        QCOMPARE(link->status().waiting, std::int64_t(2));
        QCOMPARE(number(QStringLiteral("SELECT count(*) FROM station_records")), std::int64_t(0));
        PQclear(PQexec(reader, "COMMIT"));
        PQfinish(reader);
        QTRY_COMPARE_WITH_TIMEOUT(number(QStringLiteral("SELECT count(*) FROM station_records")), std::int64_t(2),
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(number(kMisplaced), std::int64_t(0));
    }

    // Through the table a login reads and writes its own stations' rows in
    // every month, a month a station made too; a month's own name is the
    // owner's alone, so nothing there gets round the table's policies or
    // the counts its trigger keeps.
    void rowLevelSecurityHoldsInEveryMonth_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("answer"); // the first value; empty with a refusal
        QTest::addColumn<QString>("sqlstate");
        const QString denied = QStringLiteral("42501");
        const QString part = QStringLiteral("station_records_") + monthFromNow(0).toString("yyyy_MM");
        const QString made = QStringLiteral("station_records_") + monthFromNow(60).toString("yyyy_MM");
        const QString inMade = QStringLiteral("SELECT count(*) FROM station_records WHERE month = '%1'")
                                   .arg(monthFromNow(60).toString(Qt::ISODate));
        QTest::newRow("station reads its own rows of a month")
            << kLogin
            << QStringLiteral("SELECT count(*) FROM station_records WHERE month = date_trunc('month', localtimestamp)")
            << QStringLiteral("3") << QString();
        QTest::newRow("station reads its own rows of a month it made")
            << kLogin << inMade << QStringLiteral("1") << QString();
        QTest::newRow("station reads its own rows without a time")
            << kLogin << QStringLiteral("SELECT count(*) FROM station_records WHERE month = '0001-01-01'")
            << QStringLiteral("1") << QString();
        QTest::newRow("station may not read a month by its name")
            << kLogin << QStringLiteral("SELECT count(*) FROM %1").arg(part) << QString() << denied;
        QTest::newRow("station may not read a month it made by its name")
            << kLogin << QStringLiteral("SELECT count(*) FROM %1").arg(made) << QString() << denied;
        QTest::newRow("station may not read the rows without a time by their name")
            << kLogin << QStringLiteral("SELECT count(*) FROM station_records_bad_time") << QString() << denied;
        QTest::newRow("station may not write a month by its name")
            << kLogin
            << QStringLiteral("INSERT INTO %1 (station, store, seq, time, month) VALUES ('press-04', "
                              "gen_random_uuid(), 1, localtimestamp, date_trunc('month', localtimestamp))")
                   .arg(part)
            << QString() << denied;
        QTest::newRow("station may not change a month")
            << kLogin << QStringLiteral("UPDATE %1 SET result = 'PASS'").arg(part) << QString() << denied;
        QTest::newRow("station may not delete from a month")
            << kLogin << QStringLiteral("DELETE FROM %1").arg(made) << QString() << denied;
        QTest::newRow("station may not write another station in a month it made")
            << kLogin
            << QStringLiteral("INSERT INTO station_records (station, store, seq, time, month) VALUES ('press-05', "
                              "gen_random_uuid(), 2, '%1', '%1')")
                   .arg(monthFromNow(60).toString(Qt::ISODate))
            << QString() << denied;
        QTest::newRow("station makes a month")
            << kOtherLogin
            << QStringLiteral("SELECT tarnwick_make_month('%1')").arg(monthFromNow(61).toString(Qt::ISODate))
            << QStringLiteral("t") << QString();
        QTest::newRow("a month made is made once")
            << kOtherLogin
            << QStringLiteral("SELECT tarnwick_make_month('%1')").arg(monthFromNow(60).toString(Qt::ISODate))
            << QStringLiteral("f") << QString();
        QTest::newRow("station may not make something else")
            << kOtherLogin << QStringLiteral("SELECT tarnwick_make_month('2027-01-15')") << QString()
            << QStringLiteral("22023");
        QTest::newRow("engineer may not make a month")
            << kEngineer
            << QStringLiteral("SELECT tarnwick_make_month('%1')").arg(monthFromNow(61).toString(Qt::ISODate))
            << QString() << denied;
        QTest::newRow("engineer reads every station of a month a station made")
            << kEngineer << inMade << QStringLiteral("2") << QString();
        QTest::newRow("engineer may not read a month by its name")
            << kEngineer << QStringLiteral("SELECT count(*) FROM %1").arg(part) << QString() << denied;
    }

    void rowLevelSecurityHoldsInEveryMonth()
    {
        QFETCH(QString, role);
        QFETCH(QString, sql);
        QFETCH(QString, answer);
        QFETCH(QString, sqlstate);
        // A month made by a station, as one meeting it does.
        const SqlAnswer made
            = runAs(cluster_.conninfo(kLogin, kDatabase),
                    QStringLiteral("SELECT tarnwick_make_month('%1')").arg(monthFromNow(60).toString(Qt::ISODate)));
        QVERIFY2(made.ok, qPrintable(made.error));
        // Three rows of press-04 and four of press-05 this month, one each
        // without a time and in the month the station made.
        query(QStringLiteral("INSERT INTO station_records (station, store, seq, time, result, month) "
                             "SELECT 'press-0' || g, gen_random_uuid(), 1, m + interval '3 days', 'FAIL', m "
                             "FROM generate_series(4, 5) g, (SELECT '%1'::date AS m) x")
                  .arg(monthFromNow(60).toString(Qt::ISODate)),
              kDatabase);
        query(
            QStringLiteral("INSERT INTO station_records (station, store, seq, time, result, month) "
                           "SELECT CASE WHEN g <= 3 THEN 'press-04' ELSE 'press-05' END, gen_random_uuid(), g, "
                           "localtimestamp, 'PASS', date_trunc('month', localtimestamp) FROM generate_series(1, 7) g; "
                           "INSERT INTO station_records (station, store, seq, month) VALUES "
                           "('press-04', gen_random_uuid(), 1, '0001-01-01'), "
                           "('press-05', gen_random_uuid(), 1, '0001-01-01')"),
            kDatabase);
        const SqlAnswer a = runAs(cluster_.conninfo(role, kDatabase), sql);
        if (sqlstate.isEmpty()) {
            QVERIFY2(a.ok, qPrintable(a.error));
            QCOMPARE(a.rows.at(0).at(0), answer);
        } else {
            QCOMPARE(a.sqlstate, sqlstate);
        }
        QVERIFY(yieldIsTheRecords());
        // No month is anyone's but the owner's, none without row-level security.
        QCOMPARE(number(QStringLiteral("SELECT count(*) FROM pg_partition_tree('station_records') t JOIN pg_class c "
                                       "ON c.oid = t.relid WHERE t.level = 1 AND (NOT c.relrowsecurity OR "
                                       "c.relacl IS NOT NULL OR c.relowner <> (SELECT relowner FROM pg_class WHERE "
                                       "oid = 'station_records'::regclass))")),
                 std::int64_t(0));
        QVERIFY(number(QStringLiteral("SELECT count(*) FROM pg_partition_tree('station_records') WHERE level = 1"))
                >= 16);
    }

    // A seq under two months (its record's time changed on the server by
    // another program) is told as other records under the station's
    // numbers, and never stands in for a row the server lost.
    void seqUnderTwoMonthsIsToldAndHidesNoLostRow()
    {
        Station s;
        auto link = start(s);
        QStringList times;
        for (int i = 0; i < 10; ++i)
            times << timeIn(0, i);
        QVERIFY(writeRows(s, times));
        link->wake();
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        link.reset();
        // Row 4 put under last month as well, row 7 lost.
        query(QStringLiteral("INSERT INTO station_records (station, store, seq, time, time_text, reading0, result, "
                             "month) SELECT station, store, seq, time - interval '1 month', 'changed', reading0, "
                             "result, date_trunc('month', time - interval '1 month') FROM station_records "
                             "WHERE station = 'press-04' AND seq = 4; "
                             "DELETE FROM station_records WHERE station = 'press-04' AND seq = 7"),
              kDatabase);
        link = start(s);
        QTRY_COMPARE_WITH_TIMEOUT(number(QStringLiteral("SELECT count(*) FROM station_records WHERE seq = 7")),
                                  std::int64_t(1), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(link->status().heldOther, std::uint64_t(1), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(number(QStringLiteral("SELECT count(DISTINCT seq) FROM station_records")), std::int64_t(10));
        // Found again at the next check, it is not told again.
        link = start(s);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(link->status().heldOther, std::uint64_t(1));
    }

    // A server whose table an older version made (one table, no month):
    // the file leaves it as it is and says what moves it; the stations go
    // on writing it as before.
    void olderUnpartitionedServerKeepsWorking()
    {
        const QString db = QStringLiteral("line_old");
        query(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db), QStringLiteral("postgres"));
        query(QStringLiteral("CREATE DATABASE %1").arg(db), QStringLiteral("postgres"));
        query(QStringLiteral("CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, "
                             "time_text text, reading0 integer, reading1 double precision, reading2 integer, "
                             "result text, reading4 integer, recorded_at timestamptz, "
                             "received_at timestamptz default now(), primary key (station, store, seq)); "
                             "COMMENT ON TABLE station_records IS 'tarnwick server schema 2'"),
              db);
        QString said;
        bool ok = false;
        QVERIFY(cluster_.applySchema(db, &said));
        QVERIFY2(said.contains(QStringLiteral("sql/partition_move.sql")), qPrintable(said));
        QCOMPARE(lines(cluster_.query(QStringLiteral("SELECT obj_description('station_records'::regclass, "
                                                     "'pg_class'), relkind FROM pg_class WHERE relname = "
                                                     "'station_records'"),
                                      &ok, db)),
                 QStringLiteral("tarnwick server schema 2|r"));
        query(QStringLiteral("INSERT INTO station_logins VALUES ('%1', 'press-04')").arg(kLogin), db);
        Station s;
        auto link = std::make_unique<CentralLink>(configFor(cluster_.conninfo(kLogin, db), kStation),
                                                  s.store.connection(), s.path(), quickOptions());
        QVERIFY(writeRows(s, {timeIn(0, 1), timeIn(40, 2), QStringLiteral("garbage")}));
        link->wake();
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusPhrase(link->status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(
            lines(cluster_.query(QStringLiteral("SELECT seq, time_text FROM station_records ORDER BY seq"), &ok, db)),
            QStringLiteral("1|%1\n2|%2\n3|garbage").arg(timeIn(0, 1), timeIn(40, 2)));
    }

    // The columns each batch carries are the schema file's own: the
    // session's table is made from the file's station_records, and a table
    // made by the file on the server has each of them with the same type.
    void forwardedColumnsAreTheFilesOwn()
    {
        const QList<QByteArray> forwarded = forwardedColumns();
        QCOMPARE(forwarded.first(), QByteArray("station"));
        QCOMPARE(forwarded.last(), QByteArray(kMonthColumn));
        QVERIFY(!createIncomingTable().isEmpty());
        const QString types = QStringLiteral("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
                                             "WHERE attrelid = '%1'::regclass AND attnum > 0 AND NOT attisdropped "
                                             "AND attname = ANY (string_to_array('%2', ',')) ORDER BY attnum");
        const QString names = QString::fromUtf8(forwarded.join(','));
        const SqlAnswer incoming = runAs(cluster_.conninfo(kLogin, kDatabase),
                                         QString::fromUtf8(createIncomingTable()) + QStringLiteral("; ")
                                             + types.arg(QStringLiteral("pg_temp.tarnwick_incoming"), names));
        QVERIFY2(incoming.ok, qPrintable(incoming.error));
        QCOMPARE(std::int64_t(incoming.rows.size()), std::int64_t(forwarded.size()));
        QStringList order;
        for (const QStringList& row : incoming.rows)
            order << row.at(0);
        QCOMPARE(order.join(u','), names);
        QCOMPARE(lines(incoming.rows), lines(rowsOf(types.arg(QStringLiteral("station_records"), names))));
        // The program's own statements of the tables are the file's.
        for (const char* table : {"station_records", "station_status", "station_logins"})
            QVERIFY2(createTableStatement(table).startsWith(QByteArray("CREATE TABLE IF NOT EXISTS ") + table + " ("),
                     table);
    }

private:
    std::unique_ptr<CentralLink> start(Station& s)
    {
        auto link = std::make_unique<CentralLink>(configFor(cluster_.conninfo(kLogin, kDatabase), kStation),
                                                  s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
        return link;
    }

    // Rows with these time texts (NULL for an empty one), appended to
    // "data" on the program's own connection, whose feed numbers them into
    // the outbox; readings 0 count them, reading 3 gives PASS and FAIL.
    bool writeRows(Station& s, const QStringList& times)
    {
        try {
            sqlite::Db& db = s.store.connection();
            db.exec("BEGIN IMMEDIATE");
            sqlite::Stmt insert(db,
                                QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                               "reading4) VALUES (?1, ?2, 1.5, 7, ?3, 16)"));
            for (qsizetype i = 0; i < times.size(); ++i) {
                insert.bind(1, times.at(i).isEmpty() ? QVariant() : QVariant(times.at(i)));
                insert.bind(2, qlonglong(i));
                insert.bind(3, QVariant(QString::fromLatin1(i % 3 ? record::kPass : record::kFail)));
                insert.step();
                insert.reset();
            }
            db.exec("COMMIT");
        } catch (const sqlite::Error& e) {
            qWarning("%s", qPrintable(e.message()));
            return false;
        }
        return true;
    }
};

QTEST_GUILESS_MAIN(TestServerPartitions)
#include "test_server_partitions.moc"
