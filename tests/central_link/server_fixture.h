#pragma once

// The line's server as the server tests set it up: a throwaway cluster
// (pg_cluster.h, which ends with the test however it ends), the roles made by
// sql/server_schema.sql's first run in a database of their own, a fresh
// database with the schema for each case, and psql run as the owner runs it.
// What each test asks the server stays in the test; what several ask the same
// way is here.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

#include "pg_cluster.h"
#include "sql_answer.h"

namespace tarnwick::test {

// One of the server's client programs as the test's own user, with the
// server's programs first on its PATH (the retention script runs pg_dump).
// meanwhile runs once the program has started and again and again until it
// ends. said: what it printed; without said a failure's output is logged.
inline bool runClient(const QString& program, const QStringList& args, QString* said = nullptr,
                      const std::function<void()>& meanwhile = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), PgCluster::binDir() + u':' + env.value(QStringLiteral("PATH")));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(PgCluster::binDir() + u'/' + program, args);
    const QDeadlineTimer deadline(120000);
    // Rows from the program's start on, however soon it ends.
    if (meanwhile)
        meanwhile();
    // waitForFinished() is false for a process already finished, too.
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        if (p.waitForFinished(meanwhile ? 20 : 1000) || !meanwhile)
            continue;
        meanwhile();
        QCoreApplication::processEvents();
    }
    const bool done = p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const QString output = QString::fromUtf8(p.readAll());
    if (said)
        *said = output;
    if (!done && !said)
        qWarning("%s: %s", qPrintable(program), qPrintable(output));
    return done;
}

// psql as the owner runs it, as the superuser in dbname of cluster: as the
// test's own user (the server's user may not read the checkout), stopping
// at the first error.
inline bool runPsql(const PgCluster& cluster, const QString& dbname, const QStringList& args, QString* said = nullptr,
                    const std::function<void()>& meanwhile = {})
{
    return runClient(QStringLiteral("psql"),
                     QStringList {QStringLiteral("-X"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                                  QStringLiteral("-d"), cluster.conninfo(PgCluster::superuser(), dbname)}
                         + args,
                     said, meanwhile);
}

// The first day of the month months away from this one, on the station's
// clock: the months station_records is partitioned by.
inline QDate monthFromNow(int months)
{
    const QDate today = QDate::currentDate();
    return QDate(today.year(), today.month(), 1).addMonths(months);
}

// The stored time text of a record in that month, on its tenth day.
inline QString timeIn(int months, int second)
{
    return monthFromNow(months).addDays(9).toString(QStringLiteral("yyyyMMdd"))
        + QStringLiteral("08%1%2")
              .arg(second / 60 % 60, 2, 10, QLatin1Char('0'))
              .arg(second % 60, 2, 10, QLatin1Char('0'));
}

// In initTestCase: the test's cluster made and started; the test is skipped
// where none can be made here (no server installed, say).
#define TARNWICK_START_TEST_SERVER(cluster)                                                                            \
    do {                                                                                                               \
        if (!(cluster).init())                                                                                         \
            QSKIP(qPrintable((cluster).error()));                                                                      \
        QVERIFY2((cluster).start(), qPrintable((cluster).error()));                                                    \
    } while (false)

class ServerCluster : public PgCluster {
public:
    using PgCluster::PgCluster;

    // The database the roles are made in: roles are the cluster's, so the
    // schema's first run there makes them for every database after it.
    static QString rolesDatabase() { return QStringLiteral("line_roles"); }

    // The schema's roles, then the stations' and the engineers' logins in them.
    bool makeRoles(const QStringList& stationLogins, const QStringList& engineerLogins)
    {
        QString logins;
        for (const QString& login : stationLogins)
            logins += QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE tarnwick_station; ").arg(login);
        for (const QString& login : engineerLogins)
            logins += QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE tarnwick_engineer; ").arg(login);
        return exec(QStringLiteral("CREATE DATABASE %1").arg(rolesDatabase())) && applySchema(rolesDatabase())
            && exec(logins, rolesDatabase());
    }

    // Each case's own database with the schema, the server running again if
    // a case before stopped or killed it.
    bool freshDatabase(const QString& dbname)
    {
        return running() && exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(dbname))
            && exec(QStringLiteral("CREATE DATABASE %1").arg(dbname)) && applySchema(dbname);
    }

    // sql/server_schema.sql as the owner runs it. said: what psql printed
    // (its notices among it).
    bool applySchema(const QString& dbname, QString* said = nullptr)
    {
        return psql(dbname, {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral(TARNWICK_SERVER_SCHEMA)}, said);
    }

    bool psql(const QString& dbname, const QStringList& args, QString* said = nullptr,
              const std::function<void()>& meanwhile = {})
    {
        return runPsql(*this, dbname, args, said, meanwhile);
    }

    // The hourly yield as the engineer reads it from the view, against a
    // GROUP BY over the records, as login in dbname; tell logs the two when
    // they differ. hours: how many the view gave.
    bool yieldIsTheRecords(const QString& login, const QString& dbname, bool tell = true, qsizetype* hours = nullptr)
    {
        const QString conn = conninfo(login, dbname);
        const SqlAnswer view = runAs(conn, kYieldFromView);
        const SqlAnswer grouped = runAs(conn, kYieldGrouped);
        if (!view.ok || !grouped.ok) {
            qWarning("%s%s", qPrintable(view.error), qPrintable(grouped.error));
            return false;
        }
        const bool same = lines(view.rows) == lines(grouped.rows);
        if (!same && tell)
            qWarning("the view:\n%s\nthe records:\n%s", qPrintable(lines(view.rows)), qPrintable(lines(grouped.rows)));
        if (hours)
            *hours = qsizetype(view.rows.size());
        return same;
    }

    // What the engineer's dashboard reads, and what a count over the records says.
    inline static const QString kYieldFromView = QStringLiteral(
        "SELECT station, hour, records, passed, failed, yield_percent FROM station_hourly_yield ORDER BY 1, 2");
    inline static const QString kYieldGrouped
        = QStringLiteral("SELECT station, date_trunc('hour', time), count(*), count(*) FILTER (WHERE result = 'PASS'), "
                         "count(*) FILTER (WHERE result = 'FAIL'), "
                         "round(100.0 * count(*) FILTER (WHERE result = 'PASS') / count(*), 2) "
                         "FROM station_records WHERE time IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 2");
};

// A server test's cluster and the database its cases run in, with what the
// cases ask of it: a test class takes it as its second base, beside QObject.
class ServerCase {
protected:
    ServerCase(QString database, QString engineer) : database_(std::move(database)), engineer_(std::move(engineer)) { }

    std::vector<QStringList> rowsOf(const QString& sql) { return cluster_.rowsOf(sql, database_); }
    std::int64_t number(const QString& sql) { return cluster_.number(sql, database_); }

    void query(const QString& sql, const QString& dbname)
    {
        QVERIFY2(cluster_.exec(sql, dbname), qPrintable(cluster_.error()));
    }

    // The yield as the engineer reads it, against a GROUP BY over the
    // records, and at least an hour of it.
    bool yieldIsTheRecords()
    {
        qsizetype hours = 0;
        return cluster_.yieldIsTheRecords(engineer_, database_, true, &hours) && hours > 0;
    }

    ServerCluster cluster_;

private:
    QString database_;
    QString engineer_;
};

} // namespace tarnwick::test
