#include "settings_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace tarnwick {

namespace {

QString comKey(std::size_t index) { return QStringLiteral("ports/com%1").arg(index + 1); }

QString statusProblem(QSettings::Status status, const QString& path)
{
    switch (status) {
    case QSettings::NoError: return QString();
    case QSettings::AccessError:
        return QCoreApplication::translate("SettingsFile", "%1 cannot be written or read (check the permissions of the file and its folder)")
            .arg(QDir::toNativeSeparators(path));
    case QSettings::FormatError:
        return QCoreApplication::translate("SettingsFile", "%1 is damaged; only its readable lines are used")
            .arg(QDir::toNativeSeparators(path));
    }
    return QString();
}

// Settings are read anew each time: the file is small, rarely read, and an
// operator may edit it while the program runs.
template <typename Write>
QString write(const QString& path, Write&& write)
{
    QSettings settings(path, QSettings::IniFormat);
    write(settings);
    settings.sync();
    QSettings::Status status = settings.status();
    // A file damaged when it was read stays "damaged" in this object's status
    // even though sync has just rewritten it whole from what was readable.
    if (status == QSettings::FormatError)
        status = QSettings(path, QSettings::IniFormat).status();
    QString problem = statusProblem(status, path);
    // QSettings reports a folder it may not write only as a file that was
    // never made.
    if (problem.isEmpty() && !QFileInfo::exists(path))
        problem = statusProblem(QSettings::AccessError, path);
    return problem;
}

} // namespace

SettingsFile::SettingsFile(QString path) : path_(std::move(path)) {}

QString SettingsFile::pathIn(const QString& programDirectory)
{
    return QDir(programDirectory).absoluteFilePath(QStringLiteral("tarnwick.ini"));
}

PortSettings SettingsFile::ports() const
{
    const QSettings settings(path_, QSettings::IniFormat);
    PortSettings ports;
    for (std::size_t i = 0; i < ports.com.size(); ++i)
        ports.com[i] = settings.value(comKey(i)).toString().trimmed();
    return ports;
}

CentralSettings SettingsFile::central() const
{
    const QSettings settings(path_, QSettings::IniFormat);
    return {settings.value(QStringLiteral("central/conninfo")).toString().trimmed(),
            settings.value(QStringLiteral("central/station")).toString().trimmed()};
}

UiSettings SettingsFile::ui() const
{
    const QSettings settings(path_, QSettings::IniFormat);
    return {settings.value(QStringLiteral("ui/language")).toString().trimmed().toLower()};
}

QString SettingsFile::savePorts(const PortSettings& ports)
{
    return write(path_, [&](QSettings& settings) {
        for (std::size_t i = 0; i < ports.com.size(); ++i) {
            if (ports.com[i].isEmpty())
                settings.remove(comKey(i));
            else
                settings.setValue(comKey(i), ports.com[i]);
        }
    });
}

QString SettingsFile::saveCentral(const CentralSettings& central)
{
    return write(path_, [&](QSettings& settings) {
        settings.setValue(QStringLiteral("central/conninfo"), central.conninfo);
        settings.setValue(QStringLiteral("central/station"), central.station);
    });
}

QString SettingsFile::saveUi(const UiSettings& ui)
{
    return write(path_, [&](QSettings& settings) { settings.setValue(QStringLiteral("ui/language"), ui.language); });
}

QString SettingsFile::readProblem() const
{
    if (!QFileInfo::exists(path_))
        return QString();
    if (!QFileInfo(path_).isReadable())
        return statusProblem(QSettings::AccessError, path_);
    const QSettings settings(path_, QSettings::IniFormat);
    return statusProblem(settings.status(), path_);
}

} // namespace tarnwick
