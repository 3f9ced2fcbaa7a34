#include "central_link/server_schema.h"

#include <QFile>
#include <QList>

namespace tarnwick::central {

QByteArray schemaMadeWithTable()
{
    // Read once: the text is built into the program and never changes.
    static const QByteArray statements = [] {
        QFile file(QStringLiteral(":/tarnwick/sql/server_schema.sql"));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        QByteArray out;
        bool inside = false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (trimmed == "-- begin: made with the table")
                inside = true;
            else if (trimmed == "-- end: made with the table")
                inside = false; // the policies come in a part of their own, after the roles
            else if (inside && !trimmed.isEmpty() && !trimmed.startsWith("--"))
                out += line + '\n';
        }
        // The owner's run builds the indexes beside the stations' inserts;
        // here the table is new and empty, in a transaction, which refuses
        // CONCURRENTLY.
        return out.replace("CREATE INDEX CONCURRENTLY ", "CREATE INDEX ");
    }();
    return statements;
}

} // namespace tarnwick::central
