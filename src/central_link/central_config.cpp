/*
 * Turns the stored settings, an environment override and the host name into one checked
 * configuration. The outer function gathers those inputs; the inner one works only on its
 * arguments, parsing the connection text with libpq without connecting. Failures are reported as
 * text in the result's problem field, not thrown.
 */
#include "central_link/central_config.h"

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QSysInfo>

namespace tarnwick::central {

CentralConfig resolveConfig(const CentralSettings& settings, const std::optional<QString>& envConninfo,
                            const QString& hostName)
{
    CentralConfig config;
    // A variable that is set wins even when blank: "  " trims to empty and so switches forwarding
    // off, although the ini file may name a server.
    config.conninfo = envConninfo ? envConninfo->trimmed() : settings.conninfo;
    config.station = settings.station.isEmpty() ? hostName : settings.station;
    if (!config.configured())
        return config;

    char* error = nullptr;
    const QByteArray text = config.conninfo.toUtf8();
    // Each option the text leaves out comes back with a null val, so a password from PGPASSWORD or
    // a password file does not show up here.
    PQconninfoOption* options = PQconninfoParse(text.constData(), &error);
    if (!options) {
        const QString reason = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
        // Older versions rewrote a conninfo holding commas (a host list) as
        // quoted pieces, conninfo="host=db1", "db2 port=...": libpq never
        // quotes with double quotes, so such a line is one of those.
        if (!envConninfo && config.conninfo.contains(QLatin1String("\", ")))
            config.problem
                = QCoreApplication::translate("CentralLink",
                                              "the server setting cannot be read: %1. An older version of the program "
                                              "rewrote this conninfo line of tarnwick.ini in quoted pieces: write it "
                                              "again as one line, as README shows")
                      .arg(reason);
        else
            config.problem
                = QCoreApplication::translate("CentralLink", "the server setting cannot be read: %1").arg(reason);
        return config;
    }
    // The array has no length; an entry with a null keyword ends it.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val) {
            config.problem = QCoreApplication::translate(
                "CentralLink",
                "the server setting holds a password, which is not used; keep it in ~/.pgpass, "
                "the file PGPASSFILE names, or a service file");
        }
    }
    PQconninfoFree(options);
    if (config.station.isEmpty())
        config.problem = QCoreApplication::translate("CentralLink", "no station name: set station in [central]");
    return config;
}

CentralConfig configFor(const QString& programDirectory)
{
    const SettingsFile file(SettingsFile::pathIn(programDirectory));
    std::optional<QString> env;
    // Tested separately because an unset variable must leave the optional empty, while one set to
    // nothing must still override the file.
    if (qEnvironmentVariableIsSet("TARNWICK_CENTRAL"))
        env = qEnvironmentVariable("TARNWICK_CENTRAL");
    return resolveConfig(file.central(), env, QSysInfo::machineHostName());
}

} // namespace tarnwick::central
