// The forwarder against a server of the test's own that goes back in time: a
// restore from a dump taken earlier, or the server started on an older copy
// of its data directory, with the station running through it or started
// again after it. The rows the server lost are sent again from the station's
// store, each once, and the status line says so until the server holds
// every row. A full disk on the server holds the rows as an outage; a copy
// of the station's store put back keeps its rows apart from the original's.
// A restore in place beside the running station (a TRUNCATE, a data-only
// restore, pg_restore --clean whose grants come back last) is found with the
// station's next batch, and the check for lost rows follows at once.

#include <memory>

#include <QElapsedTimer>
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

// Short waits so the cases pass quickly. The quiet line's check stays at
// the program's own minutes: what a case finds, it finds at a new session
// or with the next rows. A refused batch is tried again only after minutes,
// except on the quick path after a change of the table.
ForwarderOptions quickOptions()
{
    ForwarderOptions o = quickForwarder(5000ms);
    o.refusedRetry = std::chrono::minutes(10);
    return o;
}

const QString kDatabase = QStringLiteral("line_r");

// A switch the test turns to fill the server's disk, as far as the rows'
// table is concerned: every insert into it then fails as a full disk does.
const QString kFullDisk = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS disk_state (full_disk boolean NOT NULL); "
    "INSERT INTO disk_state SELECT false WHERE NOT EXISTS (SELECT 1 FROM disk_state); "
    "CREATE OR REPLACE FUNCTION refuse_when_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "IF (SELECT full_disk FROM disk_state) THEN "
    "RAISE EXCEPTION 'could not extend file \"base/5/16384\": No space left on device' USING ERRCODE = 'disk_full'; "
    "END IF; RETURN NULL; END $$; "
    "CREATE OR REPLACE TRIGGER refuse_when_full BEFORE INSERT ON station_records "
    "FOR EACH STATEMENT EXECUTE FUNCTION refuse_when_full()");

} // namespace

class TestServerRestore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { TARNWICK_START_TEST_SERVER(cluster_); }

    void init()
    {
        QVERIFY2(cluster_.running(), qPrintable(cluster_.error()));
        run({QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(kDatabase),
             QStringLiteral("DROP DATABASE IF EXISTS %1_restored WITH (FORCE)").arg(kDatabase),
             QStringLiteral("CREATE DATABASE %1").arg(kDatabase)},
            QStringLiteral("postgres"));
    }

    void rowsTheServerLostGoAgainOnce_data()
    {
        QTest::addColumn<QString>("setback");
        QTest::addColumn<bool>("restarted");
        QTest::addColumn<int>("kept"); // of the 250 rows, those the server holds after the setback
        for (const bool restarted : {false, true}) {
            const char* when = restarted ? ", station started again" : ", station running";
            QTest::addRow("dump restored as a new database%s", when) << QStringLiteral("database") << restarted << 100;
            QTest::addRow("dump restored over the table%s", when) << QStringLiteral("table") << restarted << 100;
            QTest::addRow("older data directory%s", when) << QStringLiteral("directory") << restarted << 100;
        }
        // In place beside the station's session: the table keeps its OID.
        QTest::newRow("table truncated, station running") << QStringLiteral("truncated") << false << 0;
        QTest::newRow("table truncated and an older dump restored data-only, station running")
            << QStringLiteral("data only") << false << 100;
        // Logged in as a station: the table is back before its grants.
        QTest::newRow("dump restored with --clean, grants last, station running")
            << QStringLiteral("clean") << false << 100;
    }

    void rowsTheServerLostGoAgainOnce()
    {
        QFETCH(QString, setback);
        QFETCH(bool, restarted);
        QFETCH(int, kept);
        Station s;
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-r");
        const bool asStation = setback == QLatin1String("clean");
        if (asStation) {
            QVERIFY(cluster_.applySchema(kDatabase));
            run({QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'station_r') THEN "
                                "CREATE ROLE station_r LOGIN IN ROLE tarnwick_station; END IF; END $$"),
                 QStringLiteral("INSERT INTO station_logins VALUES ('station_r', 'st-r')")},
                kDatabase);
            config.conninfo = cluster_.conninfo(QStringLiteral("station_r"), kDatabase);
        }
        auto startLink = [&] {
            auto link = std::make_unique<CentralLink>(config, s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, link.get(), &CentralLink::wake);
            return link;
        };
        auto link = startLink();
        for (int i = 0; i < 4; ++i)
            QVERIFY(s.write(i * 25, 25));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(count(), std::int64_t(100));

        // The server's state to go back to.
        const QString dump = QDir(cluster_.path()).filePath(QStringLiteral("line_r.dump"));
        if (setback == QLatin1String("directory")) {
            QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
            QVERIFY2(cluster_.keepDataDirectory(), qPrintable(cluster_.error()));
            QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        } else {
            QVERIFY2(cluster_.tool(QStringLiteral("pg_dump"),
                                   {QStringLiteral("-Fc"), QStringLiteral("-f"), dump, kDatabase}),
                     qPrintable(cluster_.error()));
        }
        // status() is the last news the window's thread has taken in: until
        // the queued news of these rows arrives it still says "up to date"
        // from before them, and that news arriving after the setback would
        // be taken for the station's answer to it. So the wait is for news
        // sent after the rows were written.
        QString toldSince;
        const QMetaObject::Connection watching = connect(link.get(), &CentralLink::statusChanged, this,
                                                         [&] { toldSince = centralStatusText(link->status()); });
        for (int i = 4; i < 10; ++i)
            QVERIFY(s.write(i * 25, 25));
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(250), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(toldSince, QStringLiteral("Server: up to date"), 30000);
        disconnect(watching);
        if (restarted) {
            link.reset();
            s.store.reopen();
        }

        // Rows written while the restore is under way, before its grants.
        const bool writtenDuring = setback == QLatin1String("clean");
        QStringList texts;
        QStringList upToDateTooSoon;
        auto watch = [&](CentralLink* l) {
            // From here every text the station shows is kept, and each "up
            // to date" is held against what the server holds at that moment:
            // every row it had before, and no gap below the newest (rows
            // committed since the forwarder last looked come after it).
            connect(l, &CentralLink::statusChanged, this, [&, l] {
                const QString text = centralStatusText(l->status());
                texts << text;
                if (text == QLatin1String("Server: up to date")) {
                    const std::int64_t held = count();
                    const std::int64_t newest = count(QStringLiteral("SELECT max(seq) FROM station_records"));
                    if (held != newest || newest < 250)
                        upToDateTooSoon << QStringLiteral("%1 rows up to %2").arg(held).arg(newest);
                }
            });
        };
        QString restoreEnd; // the server's clock once the restore is whole
        if (setback == QLatin1String("directory")) {
            QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
            QVERIFY2(cluster_.putBackDataDirectory(), qPrintable(cluster_.error()));
            QVERIFY2(cluster_.start(), qPrintable(cluster_.error()));
        } else if (setback == QLatin1String("truncated")) {
            run({QStringLiteral("TRUNCATE station_records")}, kDatabase);
        } else if (setback == QLatin1String("data only")) {
            // The older rows put back in the transaction that empties the
            // table: rows the station sends again in between would otherwise
            // stop the restore's COPY on their keys.
            const QString script = QDir(cluster_.path()).filePath(QStringLiteral("line_r.sql"));
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   QStringList {QStringLiteral("--data-only"), QStringLiteral("-f"), script, dump}
                                       + cluster_.recordTablesIn(dump)),
                     qPrintable(cluster_.error()));
            QVERIFY2(cluster_.tool(QStringLiteral("psql"),
                                   {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                                    QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("--single-transaction"),
                                    QStringLiteral("-c"), QStringLiteral("TRUNCATE station_records"),
                                    QStringLiteral("-f"), script, QStringLiteral("-d"), kDatabase}),
                     qPrintable(cluster_.error()));
        } else if (setback == QLatin1String("clean")) {
            // pg_restore --clean as it goes, held at the point where
            // everything but the grants is back: the tables dropped and made
            // again, their rows, indexes and views, then the grants.
            const QString toc = QDir(cluster_.path()).filePath(QStringLiteral("line_r.toc"));
            QVERIFY2(
                cluster_.tool(QStringLiteral("pg_restore"), {QStringLiteral("-l"), QStringLiteral("-f"), toc, dump}),
                qPrintable(cluster_.error()));
            QFile all(toc);
            QVERIFY(all.open(QIODevice::ReadOnly));
            QByteArray withoutGrants, grants;
            for (const QByteArray& line : all.readAll().split('\n'))
                (line.contains(" ACL ") ? grants : withoutGrants) += line + '\n';
            const QString firstList = toc + QStringLiteral(".1"), lastList = toc + QStringLiteral(".2");
            for (const auto& [path, text] : {std::pair {firstList, withoutGrants}, std::pair {lastList, grants}}) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
            }
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   {QStringLiteral("--clean"), QStringLiteral("-L"), firstList, QStringLiteral("-d"),
                                    kDatabase, dump}),
                     qPrintable(cluster_.error()));
            QCOMPARE(count(), std::int64_t(kept));
            watch(link.get());
            for (int i = 10; i < 12; ++i)
                QVERIFY(s.write(i * 25, 25));
            QTRY_VERIFY2_WITH_TIMEOUT(centralStatusText(link->status()).startsWith(u"Server refused the rows"),
                                      qPrintable(centralStatusText(link->status())), 30000);
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   {QStringLiteral("-L"), lastList, QStringLiteral("-d"), kDatabase, dump}),
                     qPrintable(cluster_.error()));
        } else if (setback == QLatin1String("database")) {
            // Made whole under another name and renamed: the station never
            // meets a half-restored database.
            const QString restored = kDatabase + QStringLiteral("_restored");
            run({QStringLiteral("CREATE DATABASE %1").arg(restored)}, QStringLiteral("postgres"));
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"), {QStringLiteral("-d"), restored, dump}),
                     qPrintable(cluster_.error()));
            run({QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(kDatabase),
                 QStringLiteral("ALTER DATABASE %1 RENAME TO %2").arg(restored, kDatabase)},
                QStringLiteral("postgres"));
        } else {
            // In one transaction, beside the station's open session.
            QVERIFY2(cluster_.tool(QStringLiteral("pg_restore"),
                                   {QStringLiteral("--clean"), QStringLiteral("--single-transaction"),
                                    QStringLiteral("-d"), kDatabase, dump}),
                     qPrintable(cluster_.error()));
        }
        QElapsedTimer sinceRestore;
        sinceRestore.start();
        restoreEnd = cluster_.query(QStringLiteral("SELECT now()")).at(0).at(0);
        if (!writtenDuring) {
            QCOMPARE(count(), std::int64_t(kept));
            if (restarted)
                link = startLink();
            watch(link.get());
            for (int i = 10; i < 12; ++i)
                QVERIFY(s.write(i * 25, 25));
        }

        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(300), 60000);
        const qint64 rowsBackMs = sinceRestore.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link->status()), QStringLiteral("Server: up to date"), 30000);
        qInfo("every row on the server %lld ms after the restore, up to date after %lld ms", qlonglong(rowsBackMs),
              qlonglong(sinceRestore.elapsed()));
        QCOMPARE(column(QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-r' ORDER BY seq")),
                 range(1, 300));
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records WHERE station = 'st-r' ORDER BY seq")),
                 range(0, 300));
        QVERIFY2(upToDateTooSoon.isEmpty(), qPrintable(upToDateTooSoon.join(u',') + u'\n' + texts.join(u'\n')));
        // The station's row of station_status follows, also after a restore
        // that replaced the table under it.
        QTRY_COMPARE_WITH_TIMEOUT(
            count(QStringLiteral("SELECT last_seq FROM station_status WHERE station = 'st-r' AND updated_at > '%1'")
                      .arg(restoreEnd)),
            std::int64_t(300), 30000);
        // Told while it lasts, as what the station is doing about it.
        const QString told
            = QStringLiteral("Server lost %1 record(s) already sent; sending them again").arg(250 - kept);
        const auto first
            = std::find_if(texts.cbegin(), texts.cend(), [&](const QString& t) { return t.startsWith(told); });
        QVERIFY2(first != texts.cend(), qPrintable(texts.join(u'\n')));
        QVERIFY2(first->startsWith(told + QStringLiteral(" (Server: sending)")), qPrintable(texts.join(u'\n')));
        QVERIFY(std::all_of(first, texts.cend(), [&](const QString& t) {
            return t.startsWith(told) || t == QLatin1String("Server: up to date") || t.startsWith(u"Server: sending");
        }));
    }

    void lostRowsAreFoundBetweenBatches()
    {
        // A busy line's outbox may not be empty for minutes: the rows a
        // TRUNCATE took are found with the next batch and sent before the
        // rest of the outbox, not once it is empty.
        Station s;
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-b");
        ForwarderOptions options = quickOptions();
        options.batchRows = 1;
        // Only a batch finds the change.
        options.healthInterval = std::chrono::hours(1);
        CentralLink link(config, s.store.connection(), s.path(), options);
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 20));
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(20), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        run({QStringLiteral("TRUNCATE station_records")}, kDatabase);
        QStringList texts;
        connect(&link, &CentralLink::statusChanged, this, [&] { texts << centralStatusText(link.status()); });
        QVERIFY(s.write(20, 200));
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(220), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        const auto first = std::find_if(texts.cbegin(), texts.cend(), [](const QString& t) {
            return t.startsWith(u"Server lost 20 record(s) already sent; sending them again");
        });
        QVERIFY2(first != texts.cend(), qPrintable(texts.join(u'\n')));
        QVERIFY2(first->endsWith(u"row(s) waiting"), qPrintable(texts.join(u'\n')));
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records ORDER BY seq")), range(0, 220));
    }

    void fullDiskHoldsTheRowsAndTheResend()
    {
        Station s;
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-d");
        // A refusal would be tried again only after this long: the case
        // passes only on the outage's own path.
        CentralLink link(config, s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(0, 40));
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        run({kFullDisk, QStringLiteral("UPDATE disk_state SET full_disk = true")}, kDatabase);

        // The server's own words in the middle, as it gives them.
        const QString full = QStringLiteral("Server out of service: the server's disk is full: ERROR: could not extend "
                                            "file \"base/5/16384\": No space left on device");
        auto shows = [&](const QString& start, const QString& end) {
            const QString text = centralStatusText(link.status());
            return text.startsWith(start) && text.endsWith(end);
        };
        QVERIFY(s.write(40, 10));
        QTRY_VERIFY2_WITH_TIMEOUT(shows(full, QStringLiteral("(retrying), 10 row(s) waiting")),
                                  qPrintable(centralStatusText(link.status())), 30000);
        // Rows the server has lost meanwhile are found with the next session
        // and wait behind the full disk; the line says both.
        run({QStringLiteral("ALTER TABLE station_records DISABLE TRIGGER refuse_when_full"),
             QStringLiteral("DELETE FROM station_records WHERE seq BETWEEN 11 AND 30"),
             QStringLiteral("ALTER TABLE station_records ENABLE TRIGGER refuse_when_full")},
            kDatabase);
        QTRY_VERIFY2_WITH_TIMEOUT(
            shows(QStringLiteral("Server lost 20 record(s) already sent; sending them again (") + full,
                  QStringLiteral("(retrying)), 10 row(s) waiting")),
            qPrintable(centralStatusText(link.status())), 30000);
        QVERIFY(centralStatusIsAlarm(link.status()));
        QCOMPARE(count(), std::int64_t(20));

        run({QStringLiteral("UPDATE disk_state SET full_disk = false")}, kDatabase);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(column(QStringLiteral("SELECT seq FROM station_records WHERE station = 'st-d' ORDER BY seq")),
                 range(1, 50));
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records WHERE station = 'st-d' ORDER BY seq")),
                 range(0, 50));
    }

    void copyPutBackWithRowsItHadNotSent_data()
    {
        QTest::addColumn<bool>("lookedFirst");
        QTest::newRow("new rows before its first session") << false;
        QTest::newRow("looked at first") << true;
    }

    void copyPutBackWithRowsItHadNotSent()
    {
        // A backup of record.db taken while some rows still waited for the
        // server: the original sent those (the same rows) and more, under
        // numbers the copy hands out again to rows of its own.
        QFETCH(bool, lookedFirst);
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-c");
        QTemporaryDir restored;
        {
            Station s;
            {
                CentralLink link(config, s.store.connection(), s.path(), quickOptions());
                connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
                QVERIFY(s.write(0, 5));
                QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"),
                                          30000);
            }
            // The forwarder gone: these wait in the outbox, and so in the copy.
            QVERIFY(s.write(5, 3));
            sqlite::Stmt backup(s.store.connection(), QStringLiteral("VACUUM INTO ?1"));
            backup.bind(1, QVariant(storePath(restored.path())));
            backup.step();
            CentralLink link(config, s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(8, 4));
            QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(12), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        }
        RecordStore store;
        store.open(restored.path());
        CentralLink link(config, store.connection(), storePath(restored.path()), quickOptions());
        connect(&store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        if (lookedFirst)
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        for (int i = 0; i < 4; ++i) {
            Readings r {};
            r[0] = 100 + i;
            store.append(r);
        }
        QVERIFY(store.commitPending());
        QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("SELECT count(*) FROM station_records WHERE reading0 >= 100")),
                                  std::int64_t(4), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        // Every row of either file on the server once: the copy's waiting
        // rows were the original's, and are not there twice.
        std::vector<std::int64_t> expected = range(0, 12);
        for (std::int64_t v : range(100, 4))
            expected.push_back(v);
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records ORDER BY reading0")), expected);
        QTRY_COMPARE_WITH_TIMEOUT(columnOf(storePath(restored.path()), "central_outbox", "seq").size(), std::size_t(0),
                                  30000);
    }

    void rowsUnderTheIdentityACopyLeftAreSentAgainToo()
    {
        // A copy put back becomes a store of its own from its first row the
        // server did not hold; the rows before it went under the identity it
        // was copied with, and a server that loses them gets them again under it.
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-i");
        QTemporaryDir restored;
        QString original;
        {
            Station s;
            CentralLink link(config, s.store.connection(), s.path(), quickOptions());
            connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
            QVERIFY(s.write(0, 5));
            QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
            sqlite::Stmt backup(s.store.connection(), QStringLiteral("VACUUM INTO ?1"));
            backup.bind(1, QVariant(storePath(restored.path())));
            backup.step();
            QVERIFY(s.write(5, 3));
            QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(8), 30000);
            original = storeIdentity(s.store.connection());
        }
        RecordStore store;
        store.open(restored.path());
        CentralLink link(config, store.connection(), storePath(restored.path()), quickOptions());
        connect(&store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        for (int i = 0; i < 4; ++i) {
            Readings r {};
            r[0] = 100 + i;
            store.append(r);
        }
        QVERIFY(store.commitPending());
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(12), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QVERIFY(storeIdentity(store.connection()) != original);

        // The server loses rows of both identities: those the copy holds go again.
        run({QStringLiteral("DELETE FROM station_records WHERE (store = '%1' AND seq IN (2, 3, 7)) OR (store <> "
                            "'%1' AND seq = 7)")
                 .arg(original),
             QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE "
                            "'tarnwick:%'")},
            kDatabase);
        // The next rows find the session gone, and the next one the losses.
        Readings r {};
        r[0] = 200;
        store.append(r);
        QVERIFY(store.commitPending());
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(12), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        // The original's row 7 was never the copy's: only the original could send it again.
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records ORDER BY reading0")),
                 (std::vector<std::int64_t> {0, 1, 2, 3, 4, 5, 7, 100, 101, 102, 103, 200}));
        QCOMPARE(count(QStringLiteral("SELECT count(*) FROM station_records WHERE store = '%1'").arg(original)),
                 std::int64_t(7));
    }

    void storeOfAnOlderVersionSendsItsWaitingRowsOnce()
    {
        // record.db as a version before the runs left it: rows numbered 1 to
        // 6, the first three on the server, the rest waiting in the outbox.
        Station s;
        QVERIFY(s.write(0, 6));
        const QString uuid = QStringLiteral("6d5c3c1e-2f7a-4a53-9a43-0f6f0c1b2d3e");
        {
            sqlite::Db& db = s.store.connection();
            db.exec("CREATE TABLE central_outbox (seq INTEGER PRIMARY KEY, time, reading0, reading1, reading2, result, "
                    "reading4)");
            db.exec("CREATE TABLE central_store (store TEXT NOT NULL, next_seq INTEGER NOT NULL)");
            sqlite::Stmt store(db, QStringLiteral("INSERT INTO central_store VALUES (?1, 7)"));
            store.bind(1, QVariant(uuid));
            store.step();
            db.exec("INSERT INTO central_outbox SELECT rowid, time, reading0, reading1, reading2, result, reading4 "
                    "FROM data WHERE rowid > 3");
        }
        run({QStringLiteral(
                 "CREATE TABLE station_records (station text, store uuid, seq bigint, time timestamp, time_text text, "
                 "reading0 integer, reading1 double precision, reading2 integer, result text, reading4 integer, "
                 "received_at timestamptz default now(), primary key (station, store, seq))"),
             QStringLiteral("INSERT INTO station_records (station, store, seq, reading0) SELECT 'st-v', '%1', n, n - "
                            "1 FROM generate_series(1, 3) n")
                 .arg(uuid)},
            kDatabase);
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-v");
        CentralLink link(config, s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        QVERIFY(s.write(6, 4));
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(10), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(column(QStringLiteral("SELECT seq FROM station_records ORDER BY seq")), range(1, 10));
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records ORDER BY seq")), range(0, 10));
        QCOMPARE(storeIdentity(s.store.connection()), uuid);
        QTRY_COMPARE_WITH_TIMEOUT(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0), 30000);

        // The rows numbered since are found when lost.
        run({QStringLiteral("DELETE FROM station_records WHERE seq IN (8, 9)"),
             QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE "
                            "'tarnwick:%'")},
            kDatabase);
        QVERIFY(s.write(10, 1));
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(11), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(centralStatusText(link.status()), QStringLiteral("Server: up to date"), 30000);
        QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records ORDER BY seq")), range(0, 11));
    }

    void rowsBeforeTheHorizonAreNotSentAgain()
    {
        // Retention on the server dropped the months before its horizon: the
        // station's check never counts their rows lost nor sends them again
        // (they would fill those months anew), while rows lost after it,
        // and a row without a valid time (kept apart, never dropped), go again.
        Station s;
        CentralConfig config;
        config.conninfo = cluster_.conninfo(PgCluster::superuser(), kDatabase);
        config.station = QStringLiteral("st-h");
        CentralLink link(config, s.store.connection(), s.path(), quickOptions());
        connect(&s.store, &RecordStore::rowsAppended, &link, &CentralLink::wake);
        // Ten rows each of October, November and December 2026, in order;
        // one of November's without a valid time.
        {
            sqlite::Stmt insert(
                s.store.connection(),
                QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                               "VALUES (?1, ?2, 123, 7, 0, 16)"));
            for (int k = 0; k < 30; ++k) {
                insert.bind(1,
                            k == 15 ? QVariant(QStringLiteral("no time"))
                                    : QVariant(QStringLiteral("2026%1%2%3")
                                                   .arg(10 + k / 10)
                                                   .arg(k % 10 + 1, 2, 10, QLatin1Char('0'))
                                                   .arg(QStringLiteral("120000"))));
                insert.bind(2, k);
                insert.step();
                insert.reset();
            }
        }
        link.wake();
        // The row without a time has one value sent empty, said after "up to date".
        auto upToDate = [&] { return centralStatusText(link.status()).startsWith(u"Server: up to date"); };
        QTRY_COMPARE_WITH_TIMEOUT(count(), std::int64_t(30), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(upToDate(), qPrintable(centralStatusText(link.status())), 30000);

        // October and November dropped, the horizon at December; the server
        // loses a row of December and the row without a time besides.
        run({QStringLiteral("CREATE TABLE station_records_horizon (one boolean PRIMARY KEY DEFAULT true CHECK (one), "
                            "horizon date NOT NULL)"),
             QStringLiteral("DELETE FROM station_records WHERE time < '2026-12-01'"),
             QStringLiteral("INSERT INTO station_records_horizon (horizon) VALUES ('2026-12-01')"),
             QStringLiteral("DELETE FROM station_records WHERE reading0 IN (15, 25)")},
            kDatabase);
        QCOMPARE(count(), std::int64_t(9));
        QStringList lostTold;
        connect(&link, &CentralLink::statusChanged, this, [&] {
            const QString text = centralStatusText(link.status());
            if (text.startsWith(u"Server lost"))
                lostTold << text;
        });
        const std::vector<std::int64_t> kept {15, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
        for (int round = 0; round < 2; ++round) {
            // A new session checks; rows keep coming meanwhile.
            run({QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                                "'tarnwick:st-h'")},
                kDatabase);
            QVERIFY(s.write(100 + round * 10, 5));
            QTRY_COMPARE_WITH_TIMEOUT(
                count(QStringLiteral("SELECT count(*) FROM station_records WHERE reading0 >= 100")),
                std::int64_t(5 * (round + 1)), 30000);
            QTRY_VERIFY2_WITH_TIMEOUT(upToDate(), qPrintable(centralStatusText(link.status())), 30000);
            QCOMPARE(column(QStringLiteral("SELECT reading0 FROM station_records WHERE reading0 < 100 ORDER BY 1")),
                     kept);
        }
        QVERIFY(!lostTold.isEmpty());
        for (const QString& told : lostTold)
            QVERIFY2(told.startsWith(u"Server lost 2 record(s) already sent"), qPrintable(lostTold.join(u'\n')));
        QCOMPARE(link.status().lostDeleted, std::int64_t(0));
    }

private:
    void run(const QStringList& statements, const QString& dbname)
    {
        for (const QString& sql : statements)
            QVERIFY2(cluster_.exec(sql, dbname), qPrintable(cluster_.error()));
    }
    std::int64_t count(const QString& sql = QStringLiteral("SELECT count(*) FROM station_records"))
    {
        return cluster_.number(sql, kDatabase);
    }
    std::vector<std::int64_t> column(const QString& sql) { return cluster_.numbersOf(sql, kDatabase); }

    ServerCluster cluster_;
};

QTEST_GUILESS_MAIN(TestServerRestore)
#include "test_server_restore.moc"
