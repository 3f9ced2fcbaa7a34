// A line that runs for years, against a real server set up by
// sql/server_schema.sql. sql/retention.sql,
// run by the owner while a station keeps sending as its own login: the
// months before the horizon leave the table (archived or dropped) and are
// never filled again from the station's store, not even by the check of a
// new session; every record from the horizon on, and every record without
// a valid time, stays on the server once; the yield view still answers as
// the records do; an archived month put back is whole again. And
// sql/partition_move.sql moving a server of an older version (one table)
// into partitions while two stations keep sending: every record once.

#include <functional>
#include <memory>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "central_link/central_link.h"
#include "central_link/central_status.h"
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

const QString kDatabase = QStringLiteral("line_kept");
const QString kStation = QStringLiteral("press-04");
const QString kLogin = QStringLiteral("press04");
const QString kEngineer = QStringLiteral("quality");
const QString kSecondStation = QStringLiteral("press-05");
const QString kSecondLogin = QStringLiteral("press05");

QString partitionOf(int months)
{
    return QStringLiteral("station_records_") + monthFromNow(months).toString(QStringLiteral("yyyy_MM"));
}

} // namespace

class TestServerRetention : public QObject, public ServerCase {
    Q_OBJECT

public:
    TestServerRetention() : ServerCase(kDatabase, kEngineer) { }

private slots:
    void initTestCase()
    {
        TARNWICK_START_TEST_SERVER(cluster_);
        QVERIFY2(cluster_.makeRoles({kLogin, kSecondLogin}, {kEngineer}), qPrintable(cluster_.error()));
    }

    void init()
    {
        QVERIFY2(cluster_.freshDatabase(kDatabase), qPrintable(cluster_.error()));
        query(QStringLiteral("INSERT INTO station_logins VALUES ('%1', '%2')").arg(kLogin, kStation), kDatabase);
    }

    void oldMonthsLeaveAndStayAway_data()
    {
        QTest::addColumn<QString>("what"); // becomes of the months taken out
        QTest::newRow("archived") << QStringLiteral("archive");
        QTest::newRow("dropped") << QStringLiteral("drop");
    }

    void oldMonthsLeaveAndStayAway()
    {
        QFETCH(QString, what);
        Station s;
        // Five records in each of the three months before this one and in
        // this one, and one without a valid time among the oldest.
        QStringList times;
        for (const int months : {-3, -2, -1, 0})
            for (int i = 0; i < 5; ++i)
                times << timeIn(months, int(times.size()));
        times.insert(2, QStringLiteral("no time"));
        QVERIFY(writeRows(s, times, 0));
        auto link = std::make_unique<CentralLink>(configFor(cluster_.conninfo(kLogin, kDatabase), kStation),
                                                  s.store.connection(), s.path(), quickForwarder(5000ms));
        connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
        QTRY_COMPARE_WITH_TIMEOUT(number(QStringLiteral("SELECT count(*) FROM station_records")), std::int64_t(21),
                                  30000);
        auto upToDate = [&] { return centralStatusPhrase(link->status()) == QLatin1String("Server: up to date"); };
        QTRY_VERIFY_WITH_TIMEOUT(upToDate(), 30000);
        QVERIFY(yieldIsTheRecords());

        // Two months kept: this one and the one before. The station sends
        // all the while, as its own login.
        QTemporaryDir archive;
        QStringList args {QStringLiteral("-v"), QStringLiteral("keep=2")};
        if (what == QLatin1String("archive"))
            args << QStringLiteral("-v") << QStringLiteral("archive=%1").arg(archive.path());
        else
            args << QStringLiteral("-v") << QStringLiteral("drop=yes");
        args << QStringLiteral("-f") << QStringLiteral(TARNWICK_RETENTION);
        std::int32_t next = 1000;
        QString said;
        QVERIFY(psql(kDatabase, args, &said, [&] { QVERIFY(s.write(next++, 1)); }));
        QVERIFY2(said.contains(monthFromNow(-1).toString(Qt::ISODate)), qPrintable(said));

        const QString horizon = monthFromNow(-1).toString(Qt::ISODate);
        QCOMPARE(lines(rowsOf(QStringLiteral("SELECT horizon FROM station_records_horizon"))), horizon);
        const QString oldRows = QStringLiteral("SELECT count(*) FROM station_records WHERE month < '%1' AND month <> "
                                               "'0001-01-01'")
                                    .arg(horizon);
        const QString oldTables = QStringLiteral("SELECT count(*) FROM pg_class WHERE relname IN ('%1', '%2')")
                                      .arg(partitionOf(-3), partitionOf(-2));
        QCOMPARE(number(oldRows), std::int64_t(0));
        QCOMPARE(number(oldTables), std::int64_t(0));
        if (what == QLatin1String("archive"))
            for (const int months : {-3, -2})
                QVERIFY2(QFile::exists(archive.filePath(partitionOf(months) + QStringLiteral(".dump"))),
                         qPrintable(said));

        // New sessions check for lost rows, twice, with rows coming: the
        // months taken out stay away, every record after the horizon is
        // there once, and so is the one without a time.
        for (int round = 0; round < 2; ++round) {
            query(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '%1'")
                      .arg(kLogin),
                  kDatabase);
            QVERIFY(s.write(next++, 1));
            QTRY_COMPARE_WITH_TIMEOUT(
                number(QStringLiteral("SELECT count(*) FROM station_records WHERE reading0 = %1").arg(next - 1)),
                std::int64_t(1), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(upToDate(), 30000);
        }
        QCOMPARE(number(oldRows), std::int64_t(0));
        QCOMPARE(number(oldTables), std::int64_t(0));
        QCOMPARE(link->status().lost, std::int64_t(0));
        std::vector<std::int64_t> expected {2};
        for (std::int64_t r = 11; r < 21; ++r)
            expected.push_back(r);
        for (std::int64_t r = 1000; r < next; ++r)
            expected.push_back(r);
        QCOMPARE(readings(), expected);
        QCOMPARE(number(QStringLiteral("SELECT count(*) - count(DISTINCT seq) FROM station_records")), std::int64_t(0));
        QVERIFY(yieldIsTheRecords());

        if (what == QLatin1String("archive")) {
            // The oldest month put back as README says, beside the station.
            const QString part = partitionOf(-3);
            QVERIFY(runClient(QStringLiteral("pg_restore"),
                              {QStringLiteral("-d"), cluster_.conninfo(PgCluster::superuser(), kDatabase),
                               archive.filePath(part + QStringLiteral(".dump"))}));
            query(QStringLiteral("ALTER TABLE station_records ATTACH PARTITION %1 FOR VALUES FROM ('%2') TO ('%3')")
                      .arg(part, monthFromNow(-3).toString(Qt::ISODate), monthFromNow(-2).toString(Qt::ISODate)),
                  kDatabase);
            QVERIFY(psql(kDatabase, {QStringLiteral("-f"), QStringLiteral(TARNWICK_REBUILD_COUNTS)}));
            QVERIFY(s.write(next++, 1));
            QTRY_COMPARE_WITH_TIMEOUT(
                number(QStringLiteral("SELECT count(*) FROM station_records WHERE reading0 = %1").arg(next - 1)),
                std::int64_t(1), 30000);
            expected = {0, 1, 2, 3, 4, 5};
            for (std::int64_t r = 11; r < 21; ++r)
                expected.push_back(r);
            for (std::int64_t r = 1000; r < next; ++r)
                expected.push_back(r);
            QCOMPARE(readings(), expected);
            // The station reads it through the table, as every month.
            const SqlAnswer seen = runAs(cluster_.conninfo(kLogin, kDatabase),
                                         QStringLiteral("SELECT count(*) FROM station_records WHERE month = '%1'")
                                             .arg(monthFromNow(-3).toString(Qt::ISODate)));
            QVERIFY2(seen.ok, qPrintable(seen.error));
            QCOMPARE(lines(seen.rows), QStringLiteral("5"));
            QVERIFY(yieldIsTheRecords());
        }
    }

    // A server of an older version (one table, brought up to date by the
    // schema file otherwise) moved into partitions by sql/partition_move.sql
    // while two stations keep sending as their own logins: they wait while
    // their INSERT is revoked, find the new table, and every record of both
    // ends up on the server once, in the month of its time.
    void moveIntoPartitionsWhileStationsSend()
    {
        query(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(kDatabase), QStringLiteral("postgres"));
        query(QStringLiteral("CREATE DATABASE %1").arg(kDatabase), QStringLiteral("postgres"));
        query(QStringLiteral(
                  "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text "
                  "text, reading0 integer, reading1 double precision, reading2 integer, result text, reading4 "
                  "integer, received_at timestamptz default now(), recorded_at timestamptz, "
                  "primary key (station, store, seq))"),
              kDatabase);
        QVERIFY(psql(kDatabase, {QStringLiteral("-f"), QStringLiteral(TARNWICK_SERVER_SCHEMA)}));
        query(QStringLiteral("INSERT INTO station_logins VALUES ('%1', '%2'), ('%3', '%4')")
                  .arg(kLogin, kStation, kSecondLogin, kSecondStation),
              kDatabase);
        QCOMPARE(lines(rowsOf(QStringLiteral("SELECT relkind FROM pg_class WHERE relname = 'station_records'"))),
                 QStringLiteral("r"));

        struct Line {
            Station s;
            std::unique_ptr<CentralLink> link;
            std::int32_t next = 1000;
        };
        Line line[2];
        const QString logins[2] {kLogin, kSecondLogin};
        const QString stations[2] {kStation, kSecondStation};
        for (int i = 0; i < 2; ++i) {
            // Records of three months back to this one, and one without a time.
            QStringList times;
            for (const int months : {-3, -1, 0})
                for (int k = 0; k < 40; ++k)
                    times << timeIn(months, int(times.size()));
            times << QStringLiteral("no time");
            QVERIFY(writeRows(line[i].s, times, 0));
            line[i].link
                = std::make_unique<CentralLink>(configFor(cluster_.conninfo(logins[i], kDatabase), stations[i]),
                                                line[i].s.store.connection(), line[i].s.path(), quickForwarder(5000ms));
            connect(&line[i].s.store, &RecordStore::rowsAppended, line[i].link.get(), &CentralLink::wake);
        }
        auto upToDate = [&] {
            for (const Line& l : line)
                if (centralStatusPhrase(l.link->status()) != QLatin1String("Server: up to date"))
                    return false;
            return true;
        };
        QTRY_COMPARE_WITH_TIMEOUT(number(QStringLiteral("SELECT count(*) FROM station_records")), std::int64_t(242),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(upToDate(), 30000);

        // A page a batch, so the records go over several; both stations
        // write all the while.
        QString said;
        const bool moved = psql(kDatabase,
                                {QStringLiteral("-v"), QStringLiteral("batch_pages=1"), QStringLiteral("-f"),
                                 QStringLiteral(TARNWICK_PARTITION_MOVE)},
                                &said, [&] {
                                    for (Line& l : line)
                                        QVERIFY(l.s.write(l.next++, 1));
                                });
        QVERIFY2(moved, qPrintable(said));
        QVERIFY2(said.count(u"records moved") > 1, qPrintable(said));
        QCOMPARE(lines(rowsOf(QStringLiteral("SELECT relkind FROM pg_class WHERE relname = 'station_records'"))),
                 QStringLiteral("p"));
        for (Line& l : line)
            QVERIFY(l.s.write(l.next++, 1));

        for (int i = 0; i < 2; ++i) {
            const QString of = QStringLiteral("SELECT %2 FROM station_records WHERE station = '%1'").arg(stations[i]);
            QTRY_COMPARE_WITH_TIMEOUT(number(of.arg(QStringLiteral("count(*)"))),
                                      std::int64_t(121 + line[i].next - 1000), 60000);
            std::vector<std::int64_t> expected;
            for (std::int64_t r = 0; r < 121; ++r)
                expected.push_back(r);
            for (std::int64_t r = 1000; r < line[i].next; ++r)
                expected.push_back(r);
            std::vector<std::int64_t> held;
            for (const QStringList& row : rowsOf(of.arg(QStringLiteral("reading0")) + QStringLiteral(" ORDER BY 1")))
                held.push_back(row.at(0).toLongLong());
            QCOMPARE(held, expected);
        }
        QTRY_VERIFY_WITH_TIMEOUT(upToDate(), 30000);
        QCOMPARE(number(QStringLiteral("SELECT count(*) - count(DISTINCT (station, store, seq)) FROM station_records")),
                 std::int64_t(0));
        QCOMPARE(number(QStringLiteral(
                     "SELECT count(*) FROM station_records WHERE tableoid::regclass::text <> CASE WHEN time IS NULL "
                     "THEN 'station_records_bad_time' ELSE 'station_records_' || to_char(time, 'YYYY_MM') END")),
                 std::int64_t(0));
        QCOMPARE(number(QStringLiteral("SELECT count(*) FROM station_records_bad_time")), std::int64_t(2));
        for (const Line& l : line)
            QCOMPARE(l.link->status().lost, std::int64_t(0));
        QVERIFY(yieldIsTheRecords());
        // The old table is kept until the engineer drops it; all of it moved.
        QVERIFY(number(QStringLiteral("SELECT count(*) FROM station_records_unpartitioned")) >= 242);
        QCOMPARE(number(QStringLiteral("SELECT count(*) FROM station_records_unpartitioned o WHERE NOT EXISTS "
                                       "(SELECT FROM station_records n WHERE (n.station, n.store, n.seq) = "
                                       "(o.station, o.store, o.seq))")),
                 std::int64_t(0));
        query(QStringLiteral("DROP TABLE station_records_unpartitioned"), kDatabase);
    }

    void keepIsRequired_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no keep") << QStringList();
        QTest::newRow("keep of no months") << QStringList {QStringLiteral("-v"), QStringLiteral("keep=0")};
        QTest::newRow("keep not a number") << QStringList {QStringLiteral("-v"), QStringLiteral("keep=two")};
    }
    void keepIsRequired()
    {
        // Nothing taken out and no horizon set without a number of months.
        QFETCH(QStringList, args);
        QString said;
        QVERIFY(!psql(kDatabase, args + QStringList {QStringLiteral("-f"), QStringLiteral(TARNWICK_RETENTION)}, &said));
        QVERIFY2(said.contains(u"keep"), qPrintable(said));
        QCOMPARE(number(QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = 'station_records_horizon'")),
                 std::int64_t(0));
    }

private:
    // Rows with these time texts, appended to "data" on the program's own
    // connection; reading 0 from first on.
    bool writeRows(Station& s, const QStringList& times, int first)
    {
        try {
            sqlite::Db& db = s.store.connection();
            db.exec("BEGIN IMMEDIATE");
            sqlite::Stmt insert(db,
                                QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                               "reading4) VALUES (?1, ?2, 1.5, 7, ?3, 16)"));
            for (qsizetype i = 0; i < times.size(); ++i) {
                insert.bind(1, QVariant(times.at(i)));
                insert.bind(2, qlonglong(first + i));
                insert.bind(3, QVariant(QString::fromLatin1(i % 3 ? "PASS" : "FAIL")));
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

    bool psql(const QString& dbname, const QStringList& args, QString* said = nullptr,
              const std::function<void()>& meanwhile = {})
    {
        return cluster_.psql(dbname, args, said, meanwhile);
    }

    std::vector<std::int64_t> readings()
    {
        return cluster_.numbersOf(QStringLiteral("SELECT reading0 FROM station_records ORDER BY 1"), kDatabase);
    }
};

QTEST_GUILESS_MAIN(TestServerRetention)
#include "test_server_retention.moc"
