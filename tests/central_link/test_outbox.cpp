// The outbox in record.db: what goes into it, under which identity, and what
// the status line says of the server. No server is needed here.

#include <QRegularExpression>
#include <atomic>
#include <thread>

#include <sqlite3.h>

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include "central_link/central_config.h"
#include "central_link/central_link.h"
#include "central_link/central_status.h"
#include "central_link/outbox.h"
#include "central_link/row_encoding.h"
#include "settings/settings_file.h"
#include "station_fixture.h"

using namespace tarnwick;
using namespace tarnwick::central;
using namespace tarnwick::test;

// Lets QtTest carry an optional string in a data column, as resolveConfig_data needs: there an
// empty optional and an optional holding an empty string are two different cases.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestOutbox : public QObject {
    Q_OBJECT

private slots:
    // Three rows are written before prepareOutbox and two after it. The call has to queue what
    // "data" already holds, in the order of writing, so that 100 to 102 get seq 1 to 3 and the
    // later rows 200 and 201 get 4 and 5.
    void rowsAlreadyKeptGoFirstOldestFirst()
    {
        Station s;
        QVERIFY(s.write(100, 3));
        const QString id = prepareOutbox(s.store.connection());
        QVERIFY(!QUuid::fromString(id).isNull());
        QVERIFY(s.write(200, 2));
        QCOMPARE(numbers(columnOf(s.path(), "central_outbox", "seq")), range(1, 5));
        QCOMPARE(numbers(columnOf(s.path(), "central_outbox", "reading0")),
                 (std::vector<std::int64_t> {100, 101, 102, 200, 201}));
        // The second argument is a lower bound that is itself left out: of seq 1 to 5, the bound 0
        // leaves five rows and the bound 2 leaves 3, 4 and 5.
        QCOMPARE(outboxCount(s.store.connection(), 0), std::int64_t(5));
        QCOMPARE(outboxCount(s.store.connection(), 2), std::int64_t(3));
        // The row as it is in "data", field by field.
        sqlite::Db db = sqlite::Db::open(s.path(), sqlite::Db::Mode::ReadOnly);
        // Seq 4 is reading 200, the first row queued by a commit and not by prepareOutbox. Joining
        // on reading0 is enough because the five values differ. The times are compared inside
        // SQLite, so a missing time on either side gives NULL, which toInt() turns into 0 and
        // fails the check.
        sqlite::Stmt row(db,
                         QStringLiteral("SELECT o.time = d.time, o.reading1, o.reading2, o.result, o.reading4 FROM "
                                        "central_outbox o JOIN data d ON d.reading0 = o.reading0 WHERE o.seq = 4"));
        QVERIFY(row.step());
        QCOMPARE(row.column(0).toInt(), 1);
        QCOMPARE(row.column(1).toDouble(), 12.3);
        QCOMPARE(row.column(2).toInt(), 7);
        QCOMPARE(row.column(3).toString(), QStringLiteral("PASS"));
        QCOMPARE(row.column(4).toInt(), 16);
    }

    // readSent has to take its rows from "data" and not from the queue: deleteAll leaves queued
    // rows in central_outbox, and yet the old numbers must no longer be found after it.
    void sentRowsAreFoundAgainInData()
    {
        Station s;
        QVERIFY(s.write(100, 3));
        const QString id = prepareOutbox(s.store.connection());
        QVERIFY(s.write(200, 3));
        // Flattens each row into its seq followed by its first reading, so that one comparison
        // checks the numbers, the values and the order together.
        auto readings = [&](std::int64_t from, std::int64_t to) {
            std::vector<std::int64_t> seqsAndValues;
            for (const OutboxRow& r : readSent(s.store.connection(), id, from, to, 100)) {
                seqsAndValues.push_back(r.seq);
                seqsAndValues.push_back(r[record::FieldReading0].toLongLong());
            }
            return seqsAndValues;
        };
        // Both ends of the range count. The six rows are seq 1 to 3 with 100 to 102 and seq 4 to 6
        // with 200 to 202, so 2 to 5 reaches across the rows kept before prepareOutbox and those
        // committed after it.
        QCOMPARE(readings(2, 5), (std::vector<std::int64_t> {2, 101, 3, 102, 4, 200, 5, 201}));
        // After the operator's delete the row ids start again: the old rows
        // are gone for good, the new ones keep their own numbers.
        s.store.deleteAll();
        QVERIFY(s.write(300, 2));
        // The numbers go on at 7 although the row ids in "data" start over, so a seq cannot be
        // worked out from a row id by one fixed offset for the whole file. Asking for 1 to 8 also
        // shows that 1 to 6 do not come back with the new rows' values.
        QCOMPARE(readings(1, 8), (std::vector<std::int64_t> {7, 300, 8, 301}));
    }

    void storeOfAnOlderVersionGetsItsNewColumns()
    {
        Station s;
        // The old tables must be there before prepareOutbox runs, so that it meets them and has to
        // extend them instead of creating its own. Both tables in "central_" are made by hand with
        // the fewer columns.
        s.store.connection().exec("CREATE TABLE central_store (store TEXT NOT NULL, next_seq INTEGER NOT NULL)");
        s.store.connection().exec("CREATE TABLE central_outbox (seq INTEGER PRIMARY KEY, time, reading0, reading1, "
                                  "reading2, result, reading4)");
        s.store.connection().exec("INSERT INTO central_store VALUES ('0b5a3f4e-7d55-4f0e-9a51-6c1b1f1e2d3c', 42)");
        // The identity already in the file has to be kept, not made anew, and the stored next
        // number 42 has to be the one the next row gets.
        QCOMPARE(prepareOutbox(s.store.connection()), QStringLiteral("0b5a3f4e-7d55-4f0e-9a51-6c1b1f1e2d3c"));
        // Rows numbered before had no runs: the check starts at the next one.
        QCOMPARE(firstSeq(s.store.connection()), std::int64_t(42));
        // The first commit after the upgrade writes to the widened tables: two rows take 42 and
        // 43, and readSent must find both under the old identity.
        QVERIFY(s.write(7, 2));
        QCOMPARE(numbers(columnOf(s.path(), "central_outbox", "seq")), range(42, 2));
        QCOMPARE(
            readSent(s.store.connection(), QStringLiteral("0b5a3f4e-7d55-4f0e-9a51-6c1b1f1e2d3c"), 42, 43, 10).size(),
            std::size_t(2));
        // A file from before has no server noted in it, and reading that must give an empty id and
        // not an error.
        QCOMPARE(rememberedServer(s.store.connection()).systemId, QString());
    }

    // prepareOutbox runs at each start, so a second call on the same file must return the identity
    // it made the first time, and storeIdentity must read back that same one.
    void identityIsMadeOncePerFile()
    {
        Station s;
        const QString first = prepareOutbox(s.store.connection());
        QCOMPARE(prepareOutbox(s.store.connection()), first);
        QCOMPARE(storeIdentity(s.store.connection()), first);
        // A replaced file is another store.
        Station other;
        QVERIFY(prepareOutbox(other.store.connection()) != first);
    }

    // The numbers must come from a counter kept in the file and not from the highest seq in a
    // table, because this test empties both tables before the last row is written. Each block
    // closes its connection at its end, which stands for a restart.
    void seqNeverRepeatsAfterDeleteAllOrRestart()
    {
        QTemporaryDir dir;
        {
            RecordStore store;
            store.open(dir.path());
            prepareOutbox(store.connection());
            // All the rows here are the same zeroed reading: equal rows still count as separate
            // ones, and each gets its own seq.
            Readings r {};
            store.append(r);
            store.append(r);
            QVERIFY(store.commitPending());
            // The operator's delete clears his table; the rows not yet on the server stay queued for it.
            store.deleteAll();
            store.append(r);
            QVERIFY(store.commitPending());
        }
        const QString path = storePath(dir.path());
        // Two rows were committed, deleted from "data", and one more was committed: "data" holds
        // just the last, while the queue still holds all three as 1, 2 and 3.
        QCOMPARE(columnOf(path, "data", "id").size(), std::size_t(1));
        QCOMPARE(numbers(columnOf(path, "central_outbox", "seq")), range(1, 3));
        {
            sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite);
            // Takes away everything up to and including seq 3, as after a successful send. From
            // here on the queue is empty and no longer shows which numbers were used.
            removeForwarded(db, 3);
            QCOMPARE(outboxCount(db, 3), std::int64_t(0));
        }
        {
            RecordStore store;
            store.open(dir.path());
            prepareOutbox(store.connection());
            // Empties "data" as well, so that neither table holds a trace of 1 to 3 when the next
            // row is numbered.
            store.deleteAll();
            Readings r {};
            store.append(r);
            QVERIFY(store.commitPending());
        }
        // One row with seq 4. A restart at 1 would give a new row a number under which this store
        // has already sent another one.
        QCOMPARE(numbers(columnOf(path, "central_outbox", "seq")), range(4, 1));
        sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        QCOMPARE(outboxCount(db, 3), std::int64_t(1));
    }

    // The row in "data" and its queue entry have to go in by one transaction. If they were
    // committed apart, a failure between them would leave a record that is never sent, or a queued
    // one that the station does not have.
    void outboxRowOnlyWithItsRow()
    {
        // A commit the store refuses keeps both out; once it takes writes, both go in.
        Station s;
        prepareOutbox(s.store.connection());
        sqlite::Db blocker = sqlite::Db::open(s.path(), sqlite::Db::Mode::ReadWrite);
        // IMMEDIATE takes the write lock at once, without a write having to follow, so the store's
        // commit meets a locked database.
        blocker.exec("BEGIN IMMEDIATE");
        QVERIFY(!s.write(1, 2));
        // Gives the lock back. Without this the commitPending below would be refused like the
        // first attempt.
        blocker.exec("ROLLBACK");
        QCOMPARE(columnOf(s.path(), "data", "id").size(), std::size_t(0));
        QCOMPARE(columnOf(s.path(), "central_outbox", "seq").size(), std::size_t(0));
        // Asked through the store's own connection on purpose: rows left in a transaction that is
        // still open would be seen there, but not by the separate reads above.
        QCOMPARE(outboxCount(s.store.connection(), 0), std::int64_t(0));
        // Nothing is appended again: the two refused rows are still pending in the store, and this
        // call alone must bring them in, once each.
        QVERIFY(s.store.commitPending());
        QCOMPARE(numbers(columnOf(s.path(), "data", "reading0")), range(1, 2));
        QCOMPARE(numbers(columnOf(s.path(), "central_outbox", "reading0")), range(1, 2));
        QCOMPARE(outboxCount(s.store.connection(), 0), std::int64_t(2));
    }

    // The forwarder's connection writes while the window's commits, over and
    // over: every commit of the window waits out the forwarder's write lock,
    // even when the forwarder lets go of it just as the commit is refused.
    void windowCommitsWaitOutTheForwardersWrites()
    {
        QTemporaryDir dir;
        const QString path = storePath(dir.path());
        sqlite::Db window = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        // No sync: what is tried is the locking, many thousand times.
        window.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE t (v)");
        // Shared by both threads. The forwarder raises the counter once before and once after each
        // write, and the window's connection is given the same object, so its waiting can tell
        // that the other side has moved on.
        SiblingWrites writes;
        waitForSibling(window, &writes);
        std::atomic<bool> stop {false};
        std::thread forwarder([&] {
            // The connection is opened inside the thread, so that each side has its own and they
            // meet only through the file's locks, as two parts of the program would.
            sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite);
            waitBriefly(db);
            // The synchronous setting belongs to a connection and must be set again here, whereas
            // WAL mode is stored in the file and already holds.
            db.exec("PRAGMA synchronous=OFF");
            while (!stop.load()) {
                writes.turns.fetch_add(1);
                try {
                    // Removes the oldest row. On an empty table min() is NULL and nothing is
                    // deleted, but BEGIN IMMEDIATE still takes the write lock, so the window meets
                    // contention in every round that gets through.
                    db.exec("BEGIN IMMEDIATE; DELETE FROM t WHERE rowid = (SELECT min(rowid) FROM t); COMMIT");
                } catch (const sqlite::Error&) {
                    // Autocommit is off only while a transaction is open. If BEGIN itself was
                    // refused there is none, and a ROLLBACK would then throw; out of this thread
                    // that would end the whole program.
                    if (sqlite3_get_autocommit(db.handle()) == 0)
                        db.exec("ROLLBACK");
                }
                // Stands after the catch, so it also runs when the write was refused, and the two
                // increments of a round stay paired.
                writes.turns.fetch_add(1);
                // Then a look at the outbox, as between its deletes.
                sqlite::Stmt look(db, QStringLiteral("SELECT count(*) FROM t"));
                look.step();
            }
        });
        // Refusals are counted and checked only after the join. A QVERIFY inside the loop would
        // return from the test at once, with the thread still running, and destroying a joinable
        // std::thread terminates the program.
        int refused = 0;
        QString reason;
        for (int i = 0; i < 50000; ++i) {
            try {
                window.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT");
            } catch (const sqlite::Error& e) {
                ++refused;
                reason = e.message();
                // As in the forwarder: a failure after BEGIN leaves the transaction open, and
                // without the rollback every later BEGIN would fail too and hide the first reason.
                if (sqlite3_get_autocommit(window.handle()) == 0)
                    window.exec("ROLLBACK");
            }
        }
        // The flag has to be set before the join, since the forwarder's loop has no other end.
        stop.store(true);
        forwarder.join();
        QVERIFY2(refused == 0, qPrintable(QStringLiteral("%1 commits refused: %2").arg(refused).arg(reason)));
    }

    // With an empty configuration the link must create no tables in the operator's file, neither
    // when it is constructed nor when a row is committed while it exists.
    void noServerLeavesTheFileAlone()
    {
        Station s;
        QVERIFY(s.write(1, 1));
        CentralLink link(CentralConfig {}, s.store.connection(), s.path());
        QVERIFY(s.write(2, 1));
        QCOMPARE(link.status().state, ServerState::Off);
        QCOMPARE(centralStatusText(link.status()), QString());
        sqlite::Db db = sqlite::Db::open(s.path(), sqlite::Db::Mode::ReadOnly);
        // Joins the names of everything in the schema with commas, so a single extra table or
        // index would already make the text differ from "data".
        sqlite::Stmt tables(db, QStringLiteral("SELECT group_concat(name) FROM sqlite_schema"));
        QVERIFY(tables.step());
        QCOMPARE(tables.column(0).toString(), QStringLiteral("data"));
    }

    void unusableSettingStartsNothing()
    {
        Station s;
        CentralConfig config;
        config.conninfo = QStringLiteral("host=localhost password=secret");
        config.station = QStringLiteral("st1");
        // The connection string and station are filled in, so it is this text alone that keeps the
        // link from starting. It must also reach the status line, and the file must still have
        // just its one schema entry.
        config.problem = QStringLiteral("holds a password");
        CentralLink link(config, s.store.connection(), s.path());
        QCOMPARE(link.status().state, ServerState::Unusable);
        QVERIFY(centralStatusText(link.status()).contains(QStringLiteral("holds a password")));
        QCOMPARE(columnOf(s.path(), "sqlite_schema", "name").size(), std::size_t(1));
    }

    // An unset optional in "env" leaves the file's setting in force. An empty "station" falls back
    // to the host name "pc7" that the test passes in. "problemPart" is a piece of the expected
    // message, and empty means that no problem may be reported.
    void resolveConfig_data()
    {
        QTest::addColumn<QString>("conninfo");
        QTest::addColumn<QString>("station");
        QTest::addColumn<std::optional<QString>>("env");
        QTest::addColumn<QString>("usedConninfo");
        QTest::addColumn<QString>("usedStation");
        QTest::addColumn<QString>("problemPart");

        QTest::newRow("off") << ""
                             << "" << std::optional<QString>() << ""
                             << "pc7"
                             << "";
        QTest::newRow("from the file") << "host=db1 dbname=line"
                                       << "st3" << std::optional<QString>() << "host=db1 dbname=line"
                                       << "st3"
                                       << "";
        QTest::newRow("environment over the file")
            << "host=db1"
            << "" << std::optional<QString>(QStringLiteral("host=db2")) << "host=db2"
            << "pc7"
            << "";
        // The optional holds a value here, an empty one, so it overrides "host=db1" and leaves no
        // server. This is what sets it apart from the unset variable in "off".
        QTest::newRow("empty environment turns it off") << "host=db1"
                                                        << "" << std::optional<QString>(QString()) << ""
                                                        << "pc7"
                                                        << "";
        // The string is handed on unchanged even when it is refused; only the problem text marks
        // it as unusable, and it must point to .pgpass. The same holds for a password in a URI and
        // in the environment.
        QTest::newRow("password keyword") << "host=db1 password=pw"
                                          << "" << std::optional<QString>() << "host=db1 password=pw"
                                          << "pc7"
                                          << ".pgpass";
        QTest::newRow("password in a URI") << "postgresql://me:pw@db1/line"
                                           << "" << std::optional<QString>() << "postgresql://me:pw@db1/line"
                                           << "pc7"
                                           << ".pgpass";
        QTest::newRow("password in the environment")
            << ""
            << "" << std::optional<QString>(QStringLiteral("host=x password=pw")) << "host=x password=pw"
            << "pc7"
            << ".pgpass";
        // A user name and options in the URI are fine by themselves: only the password part may
        // raise the problem.
        QTest::newRow("URI without password")
            << "postgresql://me@db1/line?sslmode=verify-full"
            << "" << std::optional<QString>() << "postgresql://me@db1/line?sslmode=verify-full"
            << "pc7"
            << "";
        QTest::newRow("unreadable") << "host=db1 nonsense"
                                    << "" << std::optional<QString>() << "host=db1 nonsense"
                                    << "pc7"
                                    << "cannot be read";
        QTest::newRow("host list") << "host=db1,db2 port=5432,5432 target_session_attrs=read-write"
                                   << "" << std::optional<QString>()
                                   << "host=db1,db2 port=5432,5432 target_session_attrs=read-write"
                                   << "pc7"
                                   << "";
        // Here each comma of the list has become a comma between quote marks. The message must say
        // how to mend the line, not just that it cannot be read.
        QTest::newRow("as an older version rewrote a host list")
            << "host=db1\", \"db2 port=5432\", \"5432"
            << "" << std::optional<QString>() << "host=db1\", \"db2 port=5432\", \"5432"
            << "pc7"
            << "write it again as one line";
    }

    void resolveConfig()
    {
        QFETCH(QString, conninfo);
        QFETCH(QString, station);
        QFETCH(std::optional<QString>, env);
        QFETCH(QString, usedConninfo);
        QFETCH(QString, usedStation);
        QFETCH(QString, problemPart);
        // The namespace has to be written out, because inside this slot the bare name would find
        // the slot itself.
        const CentralConfig config = central::resolveConfig({conninfo, station}, env, QStringLiteral("pc7"));
        QCOMPARE(config.conninfo, usedConninfo);
        QCOMPARE(config.station, usedStation);
        // An empty part needs its own comparison: contains() is true for an empty string, so any
        // unexpected problem would pass.
        if (problemPart.isEmpty())
            QCOMPARE(config.problem, QString());
        else
            QVERIFY2(config.problem.contains(problemPart), qPrintable(config.problem));
    }

    // Every tarnwick.ini that the documentation shows (README and docs/) is
    // read whole and used as it stands, the host list naming a primary and
    // its standby among them.
    void documentedExamplesWorkAsWritten()
    {
        const QDir project(QStringLiteral(TARNWICK_PROJECT_DIR));
        QStringList documents {project.filePath(QStringLiteral("README.md"))};
        for (const QString& name : QDir(project.filePath(QStringLiteral("docs")))
                                       .entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
            documents << project.filePath(QStringLiteral("docs/") + name);
        // Guards the search itself: with a wrong project directory the list would hold no file
        // from docs/, and the loop would have less to check without a word.
        QVERIFY2(documents.contains(project.filePath(QStringLiteral("docs/server.md"))),
                 qPrintable(documents.join(QLatin1Char(' '))));
        // The match is lazy so that it ends at the first closing fence; a greedy one would run on
        // to the last fence of the document and take in the prose between. The option lets the dot
        // match line ends.
        static const QRegularExpression block(QStringLiteral("```ini\n(.*?)```"),
                                              QRegularExpression::DotMatchesEverythingOption);
        QStringList conninfos;
        for (const QString& document : documents) {
            QFile text(document);
            QVERIFY2(text.open(QIODevice::ReadOnly), qPrintable(document));
            for (const QRegularExpressionMatch& match : block.globalMatch(QString::fromUtf8(text.readAll()))) {
                // Each block gets a directory of its own, so no setting from an earlier example
                // can fill a gap in this one.
                QTemporaryDir dir;
                const SettingsFile file(SettingsFile::pathIn(dir.path()));
                QFile ini(file.path());
                QVERIFY(ini.open(QIODevice::WriteOnly));
                ini.write(match.captured(1).toUtf8());
                // Closed before it is read, so that the buffered text is in the file by then.
                ini.close();
                QCOMPARE(file.readProblem(), QString());
                const CentralSettings central = file.central();
                // Examples without a server setting only have to be readable.
                if (central.conninfo.isEmpty())
                    continue;
                conninfos << central.conninfo;
                const CentralConfig config = central::resolveConfig(central, std::nullopt, QStringLiteral("pc7"));
                QVERIFY2(config.problem.isEmpty(),
                         qPrintable(central.conninfo + QStringLiteral(": ") + config.problem));
                // Looks at the setting as read and not at the resolved configuration, where "pc7"
                // would stand in for a station that the example forgot.
                QVERIFY2(!central.station.isEmpty(), qPrintable(match.captured(1)));
            }
        }
        // The host list must be found whole in exactly one example. An ini reader that splits
        // values at commas would have broken it up before this point.
        QVERIFY2(conninfos
                         .filter(QStringLiteral("host=db1.line.example,db2.line.example port=5432,5432 "
                                                "target_session_attrs=read-write"))
                         .size()
                     == 1,
                 qPrintable(conninfos.join(QLatin1Char('\n'))));
    }

    // Expected lines start with the station, the store and the seq; the time stands both as a
    // timestamp and as the raw text, and the last field is the first day of its month, or
    // 0001-01-01 without a valid time. "emptied" counts the values that could not be sent as they
    // were and became \N.
    void copyLine_data()
    {
        QTest::addColumn<QVariant>("time");
        QTest::addColumn<QVariant>("reading0");
        QTest::addColumn<QVariant>("reading1");
        QTest::addColumn<QVariant>("result");
        QTest::addColumn<QVariant>("recordedAt");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("emptied");

        const QVariant none;
        QTest::newRow("as written")
            << QVariant("20261222063001") << QVariant(qlonglong(257)) << QVariant(12.3) << QVariant("PASS") << none
            << QByteArray("st\tU\t9\t2026-12-22 06:30:01\t20261222063001\t257\t12.3\t2\tPASS\t16\t\\N\t2026-12-01\n")
            << 0;
        // Values that were NULL from the start are not counted as emptied.
        QTest::newRow("nulls stay null") << none << none << none << none << none
                                         << QByteArray("st\tU\t9\t\\N\t\\N\t\\N\t\\N\t2\t\\N\t16\t\\N\t0001-01-01\n")
                                         << 0;
        // Month 13 gives no timestamp, so that field is \N and counts once, but the raw text is
        // still sent, so the original is not lost.
        QTest::newRow("no valid time") << QVariant("20261322063001") << QVariant(qlonglong(1)) << QVariant(0.5)
                                       << QVariant("FAIL") << none
                                       << QByteArray(
                                              "st\tU\t9\t\\N\t20261322063001\t1\t0.5\t2\tFAIL\t16\t\\N\t0001-01-01\n")
                                       << 1;
        // Two are emptied: the time, which is no date, and "abc" as a whole number. "1.5" is text
        // but reads as a number and stays. The tab, line feed and backslash must be escaped, or
        // they would split the line or change its meaning for COPY.
        QTest::newRow("text where numbers go")
            << QVariant("x\ty\\") << QVariant("abc") << QVariant("1.5") << QVariant("a\nb") << none
            << QByteArray("st\tU\t9\t\\N\tx\\ty\\\\\t\\N\t1.5\t2\ta\\nb\t16\t\\N\t0001-01-01\n") << 2;
        // Two to the power of 40 does not fit a 32-bit integer, and the bytes FF FE are not valid
        // UTF-8, so both become \N and are counted. The whole number 3 is accepted where a real
        // one is usual.
        QTest::newRow("out of range")
            << QVariant("20260101000000") << QVariant(qlonglong(1) << 40) << QVariant(qlonglong(3))
            << QVariant(QByteArray("\xff\xfe", 2)) << none
            << QByteArray("st\tU\t9\t2026-01-01 00:00:00\t20260101000000\t\\N\t3\t2\t\\N\t16\t\\N\t2026-01-01\n") << 2;
        // A real without a fraction passes as the integer 42, and a number as the result is sent
        // as its text. Only the time "2026" is emptied.
        QTest::newRow("integral real") << QVariant("2026") << QVariant(42.0) << QVariant(qlonglong(3))
                                       << QVariant(qlonglong(1)) << none
                                       << QByteArray("st\tU\t9\t\\N\t2026\t42\t3\t2\t1\t16\t\\N\t0001-01-01\n") << 1;
        QTest::newRow("committed at") << QVariant("20261222063001") << QVariant(qlonglong(7)) << QVariant(1.0)
                                      << QVariant("PASS") << QVariant("2026-12-22T05:30:01.042Z")
                                      << QByteArray("st\tU\t9\t2026-12-22 06:30:01\t20261222063001\t7\t1\t2\tPASS\t16\t"
                                                    "2026-12-22T05:30:01.042Z\t2026-12-01\n")
                                      << 0;
        // The commit instant needs the form with "T" and "Z". The same moment written with a space
        // and no zone is emptied and counted.
        QTest::newRow("no instant")
            << QVariant("20261222063001") << QVariant(qlonglong(7)) << QVariant(1.0) << QVariant("PASS")
            << QVariant("2026-12-22 05:30:01")
            << QByteArray("st\tU\t9\t2026-12-22 06:30:01\t20261222063001\t7\t1\t2\tPASS\t16\t\\N\t2026-12-01\n") << 1;
    }

    void copyLine()
    {
        QFETCH(QVariant, time);
        QFETCH(QVariant, reading0);
        QFETCH(QVariant, reading1);
        QFETCH(QVariant, result);
        QFETCH(QVariant, recordedAt);
        QFETCH(QByteArray, line);
        QFETCH(int, emptied);
        OutboxRow row;
        // The seq and the two readings set to fixed values below are the 9, 2 and 16 that stand in
        // every expected line.
        row.seq = 9;
        row[record::FieldTime] = time;
        row[record::FieldReading0] = reading0;
        row[record::FieldReading1] = reading1;
        row[record::FieldReading2] = qlonglong(2);
        row[record::FieldResult] = result;
        row[record::FieldReading4] = qlonglong(16);
        row.recordedAt = recordedAt;
        QByteArray body;
        std::uint64_t count = 0;
        // Adds to both the body and the count instead of setting them, so they start out empty
        // here.
        appendCopyLine(body, "st", "U", row, count);
        QCOMPARE(body, line);
        QCOMPARE(int(count), emptied);
    }

    // States travel as int and are cast back in the test. "off" has five rows waiting and still
    // expects no text, and "up to date" shows that a count of zero is left out.
    void statusText_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<qint64>("waiting");
        QTest::addColumn<QString>("text");
        QTest::newRow("off") << int(ServerState::Off) << "" << qint64(5) << "";
        QTest::newRow("up to date") << int(ServerState::UpToDate) << "" << qint64(0) << "Server: up to date";
        QTest::newRow("sending") << int(ServerState::Sending) << "" << qint64(1200)
                                 << "Server: sending, 1200 row(s) waiting";
        QTest::newRow("unreachable") << int(ServerState::Unreachable) << "connection refused" << qint64(3)
                                     << "Server unreachable: connection refused (retrying), 3 row(s) waiting";
        QTest::newRow("refused")
            << int(ServerState::Refused) << "permission denied for table station_records" << qint64(7)
            << "Server refused the rows: permission denied for table station_records (retrying), 7 row(s) waiting";
    }

    void statusText()
    {
        QFETCH(int, state);
        QFETCH(QString, reason);
        QFETCH(qint64, waiting);
        QFETCH(QString, text);
        CentralStatus s;
        s.state = ServerState(state);
        s.reason = reason;
        s.waiting = waiting;
        QCOMPARE(centralStatusText(s), text);
    }

    // The status line's short phrase for every state the forwarder reports:
    // the server's and libpq's words stay in the details.
    void statusPhrase_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("commitWaiting");
        QTest::addColumn<qint64>("lost");
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QString>("notice");
        // What the forwarder names along with the words, where it knows.
        QTest::addColumn<int>("cause");
        // These rows all share one state and name no condition, so their different phrases can
        // only come from the words in the reason.
        const auto unreachable = int(ServerState::Unreachable);
        const auto outage = int(ServerState::Outage);
        QTest::newRow("off") << int(ServerState::Off) << "" << 0 << qint64(0) << ""
                             << "" << int(ServerCondition::Off);
        QTest::newRow("up to date") << int(ServerState::UpToDate) << "" << 0 << qint64(0) << "Server: up to date"
                                    << "" << int(ServerCondition::Off);
        // A commit that has waited 23 seconds replaces the usual phrase for sending, although the
        // state is the same.
        QTest::newRow("commit waiting") << int(ServerState::Sending) << "" << 23 << qint64(0)
                                        << "Server: commit waiting 23 s (synchronous standby missing?)"
                                        << "" << int(ServerCondition::Off);
        QTest::newRow("unreachable")
            << unreachable
            << "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: No such file or directory Is the "
               "server running locally and accepting connections on that socket?"
            << 0 << qint64(0) << "Server unreachable (retrying)"
            << "" << int(ServerCondition::Off);
        // This failure and the missing pg_hba.conf entry have different words but must give the
        // same phrase.
        QTest::newRow("login refused")
            << unreachable
            << "connection to server at \"db\" (10.0.0.5), port 5432 failed: FATAL: password authentication failed "
               "for user \"tarnwick\""
            << 0 << qint64(0) << "Server refused the login (retrying)"
            << "" << int(ServerCondition::Off);
        QTest::newRow("no pg_hba entry")
            << unreachable
            << "connection to server failed: FATAL: no pg_hba.conf entry for host \"10.0.0.9\", user \"tarnwick\"" << 0
            << qint64(0) << "Server refused the login (retrying)"
            << "" << int(ServerCondition::Off);
        QTest::newRow("TLS failed") << unreachable
                                    << "connection to server at \"db\" failed: SSL error: certificate verify failed"
                                    << 0 << qint64(0) << "Server: TLS failed (retrying)"
                                    << "" << int(ServerCondition::Off);
        QTest::newRow("too many clients") << unreachable
                                          << "connection to server failed: FATAL: sorry, too many "
                                             "clients already"
                                          << 0 << qint64(0) << "Server has no free connection (retrying)"
                                          << "" << int(ServerCondition::Off);
        QTest::newRow("rows refused") << int(ServerState::Refused) << "permission denied for table station_records" << 0
                                      << qint64(0) << "Server refused the rows (retrying)"
                                      << "" << int(ServerCondition::Off);
        // From here to "disk full" the state is the same for each row, and the named condition
        // goes with the phrase.
        QTest::newRow("read-only standby")
            << outage << "server is a read-only standby: add target_session_attrs=read-write" << 0 << qint64(0)
            << "Server is a read-only standby (retrying)"
            << "" << int(ServerCondition::ReadOnly);
        QTest::newRow("no database") << outage
                                     << "the database is missing on the server (dropped, or being restored?): FATAL: "
                                        "database \"lines\" does not exist"
                                     << 0 << qint64(0) << "Server: database missing (retrying)"
                                     << "" << int(ServerCondition::NoDatabase);
        QTest::newRow("no table") << outage << "table station_records is missing on the server (being restored?)" << 0
                                  << qint64(0) << "Server: table missing (retrying)"
                                  << "" << int(ServerCondition::NoTable);
        QTest::newRow("disk full") << outage
                                   << "the server's disk is full: could not extend file \"base/5/16384\": No space "
                                      "left on device"
                                   << 0 << qint64(0) << "Server: disk full (retrying)"
                                   << "" << int(ServerCondition::DiskFull);
        // Shares its state with "rows refused", but the condition selects another phrase, one
        // without "(retrying)".
        QTest::newRow("old primary") << int(ServerState::Refused)
                                     << "this server is an old primary (timeline 1; rows were last written on "
                                        "timeline 2 of the same cluster, after a failover): not written to"
                                     << 0 << qint64(0)
                                     << "Server is an old primary: not written to (see README: restore)"
                                     << "" << int(ServerCondition::OldPrimary);
        // The lost count shows in the notice and not in the phrase. This is the only row with a
        // notice, and so the only one that must raise the alarm.
        QTest::newRow("lost rows sent again")
            << int(ServerState::Sending) << "" << 0 << qint64(40) << "Server: sending"
            << "Server lost 40 record(s) already sent; sending them again" << int(ServerCondition::Off);
        QTest::newRow("setting unusable")
            << int(ServerState::Unusable) << "the server setting cannot be read: missing \"=\" after \"host\"" << 0
            << qint64(0) << "Server not used: the setting is not usable"
            << "" << int(ServerCondition::Off);
    }

    void statusPhrase()
    {
        QFETCH(int, state);
        QFETCH(QString, reason);
        QFETCH(int, commitWaiting);
        QFETCH(qint64, lost);
        QFETCH(QString, phrase);
        QFETCH(QString, notice);
        QFETCH(int, cause);
        CentralStatus s;
        s.state = ServerState(state);
        s.reason = reason;
        s.cause = ServerCondition(cause);
        s.commitWaiting = commitWaiting;
        s.lost = lost;
        QCOMPARE(centralStatusPhrase(s), phrase);
        QCOMPARE(centralStatusNotice(s), notice);
        // An alarm and a notice go together: neither may appear without the other.
        QCOMPARE(centralStatusIsAlarm(s), !notice.isEmpty());
        if (!reason.isEmpty())
            QVERIFY2(centralStatusText(s).contains(reason), qPrintable(centralStatusText(s)));
        // With rows waiting, the line says how many.
        s.waiting = 5;
        // The count is added behind the unchanged phrase, as in "Server: up to date, 5 row(s)
        // waiting". With no server set up the line stays empty even so, and an unusable setting
        // has its own ending, since those rows wait for the setting and not for the server.
        if (phrase.isEmpty())
            QCOMPARE(centralStatusPhrase(s), QString());
        else if (s.state == ServerState::Unusable)
            QCOMPARE(centralStatusPhrase(s), phrase + ", 5 record(s) waiting for a usable server setting");
        else
            QCOMPARE(centralStatusPhrase(s), phrase + ", 5 row(s) waiting");
    }
};

// Builds a main() with a QCoreApplication, so the tests run without a display. The include after
// it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestOutbox)
#include "test_outbox.moc"
