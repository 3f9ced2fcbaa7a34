#pragma once

#include <QDir>
#include <QFile>
#include <QString>

namespace tarnwick::test {

// tarnwick.ini in the program's folder, written the way the engineer writes
// it: as text. The program itself only ever writes the ports' lines.
inline bool writeSettings(const QString& programDirectory, const QByteArray& text)
{
    QFile file(QDir(programDirectory).filePath(QStringLiteral("tarnwick.ini")));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size() && file.flush();
}

// The [central] section for a server and a station name, as docs/server.md shows it.
inline QByteArray centralSettings(const QString& conninfo, const QString& station = QString())
{
    QByteArray text = "[central]\nconninfo=" + conninfo.toUtf8() + '\n';
    if (!station.isEmpty())
        text += "station=" + station.toUtf8() + '\n';
    return text;
}

} // namespace tarnwick::test
