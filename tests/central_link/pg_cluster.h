#pragma once

// A throwaway PostgreSQL cluster for the tests and the benchmark: initdb in a
// temporary directory, a free port, its socket in the same directory. The
// server refuses to run as root, so as root its programs run as "nobody",
// who then owns the directory.
//
// The server ends with the process that started it, however that ends
// (ctest's timeout kills a test with SIGKILL, a sanitizer aborts it): it
// runs as that process's child, not daemonized as pg_ctl would leave it, with
// SIGKILL as its parent-death signal. The kernel clears that signal when a
// process changes its user, so setpriv sets it after the change, right
// before it runs postgres. The signal goes when the thread that started the
// server ends: start it from a thread that lives as long as the cluster.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tarnwick::test {

class PgCluster {
public:
    // fsync off makes a test cluster fast; the benchmark keeps it on.
    explicit PgCluster(bool fsync = false) : fsync_(fsync) { }
    // For the next start: a line of 100 stations needs more than the 100 of
    // Debian's default.
    void setMaxConnections(int n) { maxConnections_ = n; }
    ~PgCluster()
    {
        if (started_) {
            signalAll(SIGCONT);
            stop();
        }
    }
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // The newest server under /usr/lib/postgresql; empty when none is installed.
    static QString binDir()
    {
        QDir root(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(),
                  [](const QString& a, const QString& b) { return a.toDouble() < b.toDouble(); });
        for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
            const QString bin = root.filePath(*it + QStringLiteral("/bin"));
            if (QFile::exists(bin + QStringLiteral("/pg_ctl")) && QFile::exists(bin + QStringLiteral("/initdb")))
                return bin;
        }
        return {};
    }

    // Makes the cluster; on failure says why in error().
    bool init()
    {
        if (!prepareDirectory())
            return false;
        return run({bin_ + QStringLiteral("/initdb"), QStringLiteral("-D"), dataDir(), QStringLiteral("-U"),
                    superuser(), QStringLiteral("--auth=trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                    QStringLiteral("--locale=C"), QStringLiteral("--no-sync")});
    }

    // Makes this cluster a streaming standby of primary (a base backup with
    // its recovery settings, pg_basebackup -R), instead of init(). The
    // primary must be running.
    bool initStandbyOf(const PgCluster& primary)
    {
        if (!prepareDirectory())
            return false;
        return run({bin_ + QStringLiteral("/pg_basebackup"), QStringLiteral("-D"), dataDir(), QStringLiteral("-R"),
                    QStringLiteral("-h"), primary.path(), QStringLiteral("-p"), QString::number(primary.port()),
                    QStringLiteral("-U"), superuser(), QStringLiteral("-c"), QStringLiteral("fast"),
                    QStringLiteral("--no-sync")});
    }

    // A standby becomes a primary on a new timeline.
    bool promote()
    {
        return run({bin_ + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), dataDir(), QStringLiteral("-w"),
                    QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("promote")});
    }

    bool start()
    {
        // The free port was free when it was looked up; a server of another
        // test started since may have taken it. Before the first start
        // nobody knows the port yet, so another one will do; later the
        // cases hold connection strings with it.
        for (int attempt = 0;; ++attempt) {
            started_ = startServer();
            if (started_)
                everStarted_ = true;
            if (started_ || everStarted_ || attempt == 5 || !error_.contains(QStringLiteral("Address already in use")))
                return started_;
            port_ = freePort();
        }
    }

    // mode: smart, fast or immediate, as pg_ctl has them.
    bool stop(const QString& mode = QStringLiteral("fast"))
    {
        if (!server_ || server_->state() == QProcess::NotRunning) {
            // Killed, or it ended by itself: nothing to stop.
            server_.reset();
            started_ = false;
            return true;
        }
        const int sig = mode == QLatin1String("smart") ? SIGTERM
            : mode == QLatin1String("immediate")       ? SIGQUIT
                                                       : SIGINT;
        ::kill(pid_t(server_->processId()), sig);
        if (!server_->waitForFinished(60000))
            return failed(QStringLiteral("the server did not stop (%1) within 60 s").arg(mode));
        server_.reset();
        started_ = false;
        return true;
    }

    pid_t postmasterPid() const
    {
        QFile file(dataDir() + QStringLiteral("/postmaster.pid"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return pid_t(file.readLine().trimmed().toLongLong());
    }

    // Whether the server's process is there: a case that stopped or killed it
    // leaves it so for the next.
    bool isRunning() const
    {
        const pid_t master = postmasterPid();
        return master > 0 && !goneOrZombie(master);
    }

    // Signals the server and every process it started.
    void signalAll(int sig) const
    {
        const pid_t master = postmasterPid();
        if (master <= 0)
            return;
        std::vector<pid_t> pids {master};
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString& e : entries) {
            bool ok = false;
            const pid_t pid = pid_t(e.toLongLong(&ok));
            if (!ok)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const qsizetype close = text.lastIndexOf(')');
            const QList<QByteArray> fields = text.mid(close + 2).split(' ');
            if (fields.size() > 1 && pid_t(fields.at(1).toLongLong()) == master)
                pids.push_back(pid);
        }
        for (pid_t pid : pids)
            ::kill(pid, sig);
    }

    // Kills the server and every process it started, as a crash would. A
    // killed postmaster whose parent never reaps it stays a zombie, which
    // the next start would take for a running server; its lock file goes.
    void kill()
    {
        const pid_t master = postmasterPid();
        signalAll(SIGKILL);
        for (int i = 0; i < 500 && master > 0 && !goneOrZombie(master); ++i)
            ::usleep(10000);
        if (server_) {
            server_->waitForFinished(5000);
            server_.reset();
        }
        QFile::remove(dataDir() + QStringLiteral("/postmaster.pid"));
        QFile::remove(dir_.filePath(QStringLiteral(".s.PGSQL.%1.lock").arg(port_)));
        QFile::remove(dir_.filePath(QStringLiteral(".s.PGSQL.%1").arg(port_)));
        started_ = false;
    }

    int port() const { return port_; }
    static QString superuser() { return QStringLiteral("tarnwick"); }
    // Through the socket in the temporary directory.
    QString conninfo(const QString& user = superuser(), const QString& dbname = QStringLiteral("postgres")) const
    {
        return QStringLiteral("host=%1 port=%2 dbname=%4 user=%3").arg(dir_.path()).arg(port_).arg(user, dbname);
    }
    // Over TCP on the loopback, where keepalives apply.
    QString tcpConninfo(const QString& user = superuser()) const
    {
        return QStringLiteral("host=127.0.0.1 port=%1 dbname=postgres user=%2").arg(port_).arg(user);
    }
    QString error() const { return error_; }
    QString path() const { return dir_.path(); }
    QString dataDir() const { return dir_.filePath(QStringLiteral("data")); }

    // Runs one of the server's programs (pg_dump, pg_restore, ...) against
    // this cluster as the superuser, as the user the server runs as, in its
    // directory; its files there are then the server's own.
    bool tool(const QString& program, const QStringList& args)
    {
        QStringList argv {bin_ + QLatin1Char('/') + program,
                          QStringLiteral("-h"),
                          path(),
                          QStringLiteral("-p"),
                          QString::number(port_),
                          QStringLiteral("-U"),
                          superuser()};
        return run(argv + args);
    }

    // pg_restore's --table options for station_records' rows in dump: they
    // are kept under each month's partition, which --table names one by one
    // (a partitioned table's own name selects none of them).
    QStringList recordTablesIn(const QString& dump)
    {
        const QString toc = dump + QStringLiteral(".tables");
        QStringList options;
        QFile file(toc);
        if (!tool(QStringLiteral("pg_restore"), {QStringLiteral("-l"), QStringLiteral("-f"), toc, dump})
            || !file.open(QIODevice::ReadOnly))
            return options;
        const QRegularExpression entry(QStringLiteral(" TABLE DATA \\S+ (station_records(?:_\\S+)?) "));
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QRegularExpressionMatch m = entry.match(QString::fromUtf8(line));
            if (m.hasMatch())
                options << QStringLiteral("--table=") + m.captured(1);
        }
        return options;
    }

    // Keeps a copy of the data directory as it is now (the server stopped),
    // and later puts that copy back in its place: the server then starts
    // on its older data.
    bool keepDataDirectory()
    {
        return run({QStringLiteral("cp"), QStringLiteral("-a"), dataDir(), dataDir() + QStringLiteral(".kept")});
    }
    bool putBackDataDirectory()
    {
        return run({QStringLiteral("rm"), QStringLiteral("-rf"), dataDir()})
            && run({QStringLiteral("mv"), dataDir() + QStringLiteral(".kept"), dataDir()});
    }

    // Runs sql as the superuser; the rows of the last result, fields as text
    // (null as an empty string). ok false with error() on failure.
    std::vector<QStringList> query(const QString& sql, bool* ok = nullptr,
                                   const QString& dbname = QStringLiteral("postgres"))
    {
        std::vector<QStringList> rows;
        PGconn* conn = PQconnectdb(conninfo(superuser(), dbname).toUtf8().constData());
        bool good = PQstatus(conn) == CONNECTION_OK;
        if (good) {
            PGresult* r = PQexec(conn, sql.toUtf8().constData());
            const auto status = PQresultStatus(r);
            good = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
            if (!good)
                error_ = QString::fromUtf8(PQresultErrorMessage(r));
            for (int i = 0; good && i < PQntuples(r); ++i) {
                QStringList row;
                for (int c = 0; c < PQnfields(r); ++c)
                    row << QString::fromUtf8(PQgetvalue(r, i, c));
                rows.push_back(row);
            }
            PQclear(r);
        } else {
            error_ = QString::fromUtf8(PQerrorMessage(conn));
        }
        PQfinish(conn);
        if (ok)
            *ok = good;
        return rows;
    }

    // Waits until a commit waits for a synchronous standby, after
    // synchronous_standby_names was set and reloaded: the server's processes
    // take reloaded settings one by one, and commits wait only once the
    // checkpointer has. A commit of the test's own shows when, and is then
    // cancelled (it ends committed here only). False if none waited.
    bool awaitCommitsWaiting()
    {
        PGconn* conn = PQconnectdb(conninfo().toUtf8().constData());
        bool waiting = false;
        const char* commit
            = "BEGIN; CREATE TABLE IF NOT EXISTS sync_probe (n int); INSERT INTO sync_probe VALUES (1); COMMIT";
        // The cancelled wait's warning is expected.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        if (PQstatus(conn) == CONNECTION_OK && PQsendQuery(conn, commit)) {
            const QString waits
                = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1 AND wait_event = 'SyncRep'")
                      .arg(PQbackendPID(conn));
            for (int i = 0; i < 600 && !waiting; ++i) {
                waiting = number(waits) == 1;
                if (waiting)
                    break;
                PQconsumeInput(conn);
                if (!PQisBusy(conn)) {
                    // Committed before the setting reached it: once more.
                    while (PGresult* r = PQgetResult(conn))
                        PQclear(r);
                    PQsendQuery(conn, commit);
                }
                ::usleep(50000);
            }
            PGcancel* cancel = PQgetCancel(conn);
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
            while (PGresult* r = PQgetResult(conn))
                PQclear(r);
        }
        PQfinish(conn);
        return waiting;
    }

    // One number from sql, -1 on failure.
    std::int64_t number(const QString& sql, const QString& dbname = QStringLiteral("postgres"))
    {
        bool ok = false;
        const auto rows = query(sql, &ok, dbname);
        return ok && !rows.empty() && !rows[0].isEmpty() ? rows[0][0].toLongLong() : -1;
    }

    // sql as the superuser in dbname; on failure error() names the statement.
    bool exec(const QString& sql, const QString& dbname = QStringLiteral("postgres"))
    {
        bool ok = false;
        query(sql, &ok, dbname);
        return ok || failed(sql + QStringLiteral(": ") + error_);
    }

    // The rows of sql in dbname; a failure is logged (and gives no rows).
    std::vector<QStringList> rowsOf(const QString& sql, const QString& dbname = QStringLiteral("postgres"))
    {
        bool ok = false;
        auto rows = query(sql, &ok, dbname);
        if (!ok)
            qWarning("%s: %s", qPrintable(sql), qPrintable(error_));
        return rows;
    }

    // The first column of sql's rows as numbers.
    std::vector<std::int64_t> numbersOf(const QString& sql, const QString& dbname = QStringLiteral("postgres"))
    {
        std::vector<std::int64_t> out;
        for (const QStringList& row : rowsOf(sql, dbname))
            out.push_back(row.at(0).toLongLong());
        return out;
    }

    // Started again if a case before stopped or killed it.
    bool running() { return isRunning() || start(); }

private:
    // postgres itself, as this process's child, until it takes connections.
    bool startServer()
    {
        QStringList argv;
        if (uid_ != 0)
            argv << QStringLiteral("--reuid=%1").arg(uid_) << QStringLiteral("--regid=%1").arg(gid_)
                 << QStringLiteral("--init-groups");
        argv << QStringLiteral("--pdeathsig") << QStringLiteral("KILL") << bin_ + QStringLiteral("/postgres")
             << QStringLiteral("-D") << dataDir() << QStringLiteral("-p") << QString::number(port_)
             << QStringLiteral("-k") << dir_.path() << QStringLiteral("-c")
             << QStringLiteral("listen_addresses=127.0.0.1") << QStringLiteral("-c")
             << (fsync_ ? QStringLiteral("fsync=on") : QStringLiteral("fsync=off")) << QStringLiteral("-c")
             << QStringLiteral("max_connections=%1").arg(maxConnections_);
        const QString log = dir_.filePath(QStringLiteral("server.log"));
        const qint64 logStart = QFileInfo(log).size();
        server_ = std::make_unique<QProcess>();
        server_->setWorkingDirectory(dir_.path());
        server_->setStandardInputFile(QProcess::nullDevice());
        server_->setProcessChannelMode(QProcess::MergedChannels);
        server_->setStandardOutputFile(log, QIODevice::Append);
        server_->start(QStringLiteral("setpriv"), argv);
        if (!server_->waitForStarted(30000)) {
            error_ = QStringLiteral("setpriv: ") + server_->errorString();
            server_.reset();
            return false;
        }
        const QByteArray ping = conninfo().toUtf8() + " connect_timeout=5";
        const QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            // Ended: the log says why (its port taken, say).
            if (server_->waitForFinished(50)) {
                QFile file(log);
                error_ = QStringLiteral("postgres ended at its start");
                if (file.open(QIODevice::ReadOnly)) {
                    file.seek(logStart);
                    error_ += QStringLiteral(":\n") + QString::fromLocal8Bit(file.readAll().right(1500));
                }
                server_.reset();
                return false;
            }
            if (PQping(ping.constData()) == PQPING_OK)
                return true;
        }
        error_ = QStringLiteral("postgres took no connection within 60 s");
        ::kill(pid_t(server_->processId()), SIGKILL);
        server_->waitForFinished(5000);
        server_.reset();
        return false;
    }

    bool prepareDirectory()
    {
        bin_ = binDir();
        if (bin_.isEmpty())
            return failed(
                QStringLiteral("no PostgreSQL server under /usr/lib/postgresql (install the package postgresql)"));
        if (!dir_.isValid())
            return failed(QStringLiteral("no temporary directory"));
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw)
                return failed(QStringLiteral("running as root and there is no user nobody to run the server as"));
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            if (::chown(QFile::encodeName(dir_.path()).constData(), uid_, gid_) != 0)
                return failed(QStringLiteral("cannot give the temporary directory to nobody"));
        }
        port_ = freePort();
        return true;
    }

    bool failed(const QString& why)
    {
        error_ = why;
        return false;
    }

    static bool goneOrZombie(pid_t pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close < 0 || text.mid(close + 2, 1) == "Z";
    }

    static int freePort()
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
            && ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(s);
        return port;
    }

    bool run(QStringList argv)
    {
        QProcess p;
        if (uid_ != 0) {
            argv.prepend(QStringLiteral("--"));
            argv.prepend(QStringLiteral("nobody"));
            argv.prepend(QStringLiteral("-u"));
            argv.prepend(QStringLiteral("runuser"));
        }
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(dir_.path());
        const QString program = argv.takeFirst();
        p.start(program, argv);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error_ = program + QLatin1Char(' ') + argv.join(u' ') + QStringLiteral(": ")
                + QString::fromLocal8Bit(p.readAll());
            QFile log(dir_.filePath(QStringLiteral("server.log")));
            if (log.open(QIODevice::ReadOnly))
                error_ += QStringLiteral("\nserver log:\n") + QString::fromLocal8Bit(log.readAll().right(1500));
            return false;
        }
        return true;
    }

    int maxConnections_ = 100;
    bool fsync_;
    QTemporaryDir dir_;
    // Declared after dir_, so it ends before its directory goes.
    std::unique_ptr<QProcess> server_;
    QString bin_;
    QString error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int port_ = 0;
    bool started_ = false;
    bool everStarted_ = false;
};

// A primary and its streaming standby (asynchronous), each a throwaway
// cluster of its own; one pair per test program, since each costs a base backup.
struct PgPair {
    PgCluster primary;
    PgCluster standby;

    bool start()
    {
        if (!primary.init() || !primary.start())
            return failed(primary.error());
        if (!standby.initStandbyOf(primary) || !standby.start())
            return failed(standby.error());
        return true;
    }
    QString error() const { return error_; }

    // The primary first, then the standby: libpq takes the first that takes writes.
    QString hostList() const
    {
        return QStringLiteral("host=%1,%2 port=%3,%4 dbname=postgres user=%5 target_session_attrs=read-write")
            .arg(primary.path(), standby.path())
            .arg(primary.port())
            .arg(standby.port())
            .arg(PgCluster::superuser());
    }

private:
    bool failed(const QString& why)
    {
        error_ = why;
        return false;
    }
    QString error_;
};

} // namespace tarnwick::test
