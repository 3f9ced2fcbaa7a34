#pragma once

// SQL run on a connection of its own, as whoever the connection string names
// (a station's login, the engineer's, the owner): what a test asks the server
// and what the server answered.

#include <vector>

#include <libpq-fe.h>

#include <QString>
#include <QStringList>

namespace tarnwick::test {

struct SqlAnswer {
    bool ok = false;
    QString sqlstate;
    QString error;
    std::vector<QStringList> rows;
};

// One statement (or several) on its own connection.
inline SqlAnswer runAs(const QString& conninfo, const QString& sql)
{
    SqlAnswer a;
    PGconn* conn = PQconnectdb(conninfo.toUtf8().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        a.error = QString::fromUtf8(PQerrorMessage(conn));
        PQfinish(conn);
        return a;
    }
    PGresult* r = PQexec(conn, sql.toUtf8().constData());
    const auto status = PQresultStatus(r);
    a.ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    a.error = QString::fromUtf8(PQresultErrorMessage(r));
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE))
        a.sqlstate = QString::fromLatin1(state);
    for (int i = 0; a.ok && i < PQntuples(r); ++i) {
        QStringList row;
        for (int c = 0; c < PQnfields(r); ++c)
            row << QString::fromUtf8(PQgetvalue(r, i, c));
        a.rows.push_back(row);
    }
    PQclear(r);
    PQfinish(conn);
    return a;
}

// Rows as text, a line each, fields between '|'.
inline QString lines(const std::vector<QStringList>& rows)
{
    QStringList out;
    for (const QStringList& r : rows)
        out << r.join(u'|');
    return out.join(u'\n');
}

} // namespace tarnwick::test
