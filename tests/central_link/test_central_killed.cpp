// The real program, forwarding to a server of the test's own, killed with
// SIGKILL while frames stream in at ten times the line rate and batches are
// on their way, then started again on what it left: in the end the server
// holds every row the station committed, once, in the station's order.

#include <csignal>
#include <random>

#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "db/sqlite_db.h"
#include "pty.h"
#include "record_table.h"
#include "running_program.h"
#include "server_fixture.h"
#include "settings_text.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Ten times the line's pace.
constexpr double kFramesPerSecond = 10 * kLineFramesPerSecond;

QByteArray numbered(std::uint32_t n) { return frame(quint16(n & 0xFFFF), 5, quint16(n >> 16), 0, 9); }

// reading0, reading2 and the time text of every row, in the order kept.
QStringList localRows(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(db, QStringLiteral("SELECT reading0, reading2, time FROM data ORDER BY rowid"));
    QStringList rows;
    while (read.step())
        rows << QStringLiteral("%1,%2,%3")
                    .arg(read.column(0).toLongLong())
                    .arg(read.column(1).toLongLong())
                    .arg(read.column(2).toString());
    return rows;
}

} // namespace

class TestCentralKilled : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TARNWICK_START_TEST_SERVER(cluster_);
        QVERIFY(dir_.isValid());
        program_ = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), dir_.path());
        QVERIFY(!program_.isEmpty());
        QVERIFY(writeSettings(dir_.path(), centralSettings(cluster_.conninfo(), QStringLiteral("killed-station"))));
    }

    void everyRowOnceAfterKills()
    {
        const QString store = dir_.filePath(QStringLiteral("record.db"));
        std::mt19937 rng(std::random_device {}());
        std::uint32_t next = 0;
        for (int round = 0; round < 5; ++round) {
            RunningProgram run(program_);
            QVERIFY2(start(run), qPrintable(run.errorString()));
            QVERIFY2(run.waitForPort(), "the program ended at start-up or never set its port up");
            // The start-up discards what came before the port was open; a
            // short wait lets the first frames count.
            QThread::msleep(200);

            const int killAfterMs = 300 + int(rng() % 1500);
            QByteArray outgoing;
            std::uint32_t queued = 0;
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < killAfterMs) {
                const auto due = std::uint32_t(double(clock.nsecsElapsed()) / 1e9 * kFramesPerSecond) + 1;
                for (; queued < due; ++queued)
                    outgoing += numbered(next + queued);
                const ssize_t n = ::write(run.instrument().masterFd(), outgoing.constData(), size_t(outgoing.size()));
                if (n > 0)
                    outgoing.remove(0, n);
                QThread::msleep(2);
            }
            next += queued;
            QVERIFY2(run.isRunning(), "the program ended before the kill");
            run.kill();
            qInfo("round %d: killed after %d ms with %lld rows kept and %lld on the server", round, killAfterMs,
                  qlonglong(localRows(store).size()), qlonglong(serverCount()));
        }

        // Once more, with nothing arriving: the rest of the outbox goes.
        const QStringList kept = localRows(store);
        QVERIFY(kept.size() > 0);
        RunningProgram run(program_);
        QVERIFY2(start(run), qPrintable(run.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(serverCount(), std::int64_t(kept.size()), 60000);
        bool ok = false;
        QStringList onServer;
        for (const QStringList& row :
             cluster_.query(QStringLiteral("SELECT reading0, reading2, time_text FROM station_records "
                                           "WHERE station = 'killed-station' ORDER BY seq"),
                            &ok))
            onServer << row.join(u',');
        QVERIFY2(ok, qPrintable(cluster_.error()));
        QCOMPARE(onServer, kept);
        QCOMPARE(cluster_.number("SELECT max(seq) - min(seq) + 1 FROM station_records"), std::int64_t(kept.size()));
        // And what the server has leaves the outbox.
        QTRY_COMPARE_WITH_TIMEOUT(storedRows(store, QStringLiteral("central_outbox")), std::int64_t(0), 30000);
    }

    // station_status tells a station stopped cleanly from one killed: a
    // state and the moment of the stop, which a kill leaves as they were.
    void stationStatusTellsACleanStopFromAKill_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("stopped cleanly (SIGTERM)") << false;
        QTest::newRow("killed (SIGKILL)") << true;
    }

    void stationStatusTellsACleanStopFromAKill()
    {
        QFETCH(bool, killed);
        RunningProgram run(program_);
        QVERIFY2(start(run), qPrintable(run.errorString()));
        QVERIFY2(run.waitForPort(), "the program ended at start-up or never set its port up");
        const QString row = QStringLiteral("SELECT state || ',' || (stopped_at IS NOT NULL) FROM station_status "
                                           "WHERE station = 'killed-station'");
        QTRY_COMPARE_WITH_TIMEOUT(text(row), QStringLiteral("running,false"), 30000);
        if (killed) {
            run.kill();
        } else {
            QCOMPARE(::kill(pid_t(run.pid()), SIGTERM), 0);
            QVERIFY(run.process().waitForFinished(60000));
            QCOMPARE(run.process().exitCode(), 0);
        }
        QCOMPARE(text(row), killed ? QStringLiteral("running,false") : QStringLiteral("stopped,true"));
        if (!killed)
            QVERIFY(cluster_.number("SELECT count(*) FROM station_status WHERE station = 'killed-station' AND "
                                    "stopped_at BETWEEN now() - interval '1 minute' AND now() "
                                    "AND stopped_at = updated_at")
                    == 1);
    }

private:
    QString text(const QString& sql)
    {
        const auto rows = cluster_.query(sql);
        return rows.empty() || rows[0].isEmpty() ? QString() : rows[0][0];
    }

    bool start(RunningProgram& run)
    {
        // The server is the one in its settings file, not one the test's own environment names.
        run.unsetEnvironment(QStringLiteral("TARNWICK_CENTRAL"));
        return run.start();
    }

    std::int64_t serverCount()
    {
        const std::int64_t n = cluster_.number("SELECT count(*) FROM station_records WHERE station = 'killed-station'");
        return std::max<std::int64_t>(n, 0);
    }

    PgCluster cluster_;
    QTemporaryDir dir_;
    QString program_;
};

QTEST_GUILESS_MAIN(TestCentralKilled)
#include "test_central_killed.moc"
