// The tests' own server ends with the test process, however that ends: a
// program killed by ctest's timeout, ended by a signal or aborted leaves no
// PostgreSQL running behind it.

#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "pg_cluster.h"

#ifndef TARNWICK_PG_CLUSTER_HOLDER
#error "TARNWICK_PG_CLUSTER_HOLDER must name the program that holds a cluster"
#endif

using namespace tarnwick::test;

namespace {

// A process as /proc tells it: its start time (so that a pid used again by
// another process is not taken for it), its parent and whether it still
// runs (a zombie has ended; only its parent has not collected it).
struct ProcessSeen {
    pid_t pid = 0;
    QByteArray started;
    pid_t parent = 0;
    bool alive = false;
};

ProcessSeen look(pid_t pid)
{
    ProcessSeen seen;
    seen.pid = pid;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return seen;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // Fields after the name: state, ppid, ... with the start time the 20th.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 20)
        return seen;
    seen.alive = fields.at(0) != "Z" && fields.at(0) != "X";
    seen.parent = pid_t(fields.at(1).toLongLong());
    seen.started = fields.at(19);
    return seen;
}

// The server and every process it started.
std::vector<ProcessSeen> serverProcesses(pid_t postmaster)
{
    std::vector<ProcessSeen> all {look(postmaster)};
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = pid_t(e.toLongLong(&ok));
        if (!ok)
            continue;
        const ProcessSeen seen = look(pid);
        if (seen.alive && seen.parent == postmaster)
            all.push_back(seen);
    }
    return all;
}

bool stillRunning(const ProcessSeen& before)
{
    const ProcessSeen now = look(before.pid);
    return now.alive && now.started == before.started;
}

QString running(const std::vector<ProcessSeen>& processes)
{
    QStringList pids;
    for (const ProcessSeen& p : processes)
        if (stillRunning(p))
            pids << QString::number(p.pid);
    return pids.join(u' ');
}

} // namespace

class TestPgCluster : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (PgCluster::binDir().isEmpty())
            QSKIP("no PostgreSQL server under /usr/lib/postgresql (install the package postgresql)");
    }

    void serverEndsWithItsTestProcess_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("killed, as by ctest's timeout") << QStringLiteral("SIGKILL");
        QTest::newRow("terminated") << QStringLiteral("SIGTERM");
        QTest::newRow("aborted, as by a sanitizer") << QStringLiteral("abort");
    }

    void serverEndsWithItsTestProcess()
    {
        QFETCH(QString, how);
        QProcess holder;
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QStringLiteral(TARNWICK_PG_CLUSTER_HOLDER));
        QVERIFY2(holder.waitForStarted(30000), qPrintable(holder.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(holder.canReadLine() || holder.state() == QProcess::NotRunning, 120000);
        const QList<QByteArray> said = holder.readLine().trimmed().split(' ');
        QVERIFY2(said.size() == 2, "the holder started no server (its error is above)");
        const pid_t postmaster = pid_t(said.at(0).toLongLong());
        const QString clusterDir = QString::fromLocal8Bit(said.at(1));
        QVERIFY(postmaster > 0);
        const std::vector<ProcessSeen> server = serverProcesses(postmaster);
        // The holder's temporary directory stays behind it, and a server that
        // outlived it would too: this test ends both.
        const auto cleanUp = qScopeGuard([&] {
            for (const ProcessSeen& p : server)
                if (stillRunning(p))
                    ::kill(p.pid, SIGKILL);
            QDeadlineTimer ending(30000);
            while (!running(server).isEmpty() && !ending.hasExpired())
                QTest::qWait(50);
            if (!running(server).isEmpty())
                qWarning("still running after SIGKILL: %s", qPrintable(running(server)));
            QDir(clusterDir).removeRecursively();
        });

        // The server runs before its test ends.
        QVERIFY(stillRunning(server.front()));
        QVERIFY2(server.size() > 1, "the server has started none of its processes");

        if (how == QLatin1String("abort")) {
            holder.write("abort\n");
        } else {
            ::kill(pid_t(holder.processId()), how == QLatin1String("SIGKILL") ? SIGKILL : SIGTERM);
        }
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitStatus(), QProcess::CrashExit);

        // Gone, not reparented and left running.
        QTRY_COMPARE_WITH_TIMEOUT(running(server), QString(), 60000);
    }
};

QTEST_GUILESS_MAIN(TestPgCluster)
#include "test_pg_cluster.moc"
