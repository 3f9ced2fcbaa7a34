#include "settings/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>

#include "settings/ini_text.h"

namespace tarnwick {

namespace {

constexpr QByteArrayView kPorts = "ports";

QByteArray comKey(std::size_t index) { return "com" + QByteArray::number(qulonglong(index + 1)); }

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

// A settings file is a few hundred bytes; one far larger is no settings
// file, and read whole, line by line, it would cost the program hundreds of
// MiB that stay taken for as long as it runs.
constexpr qint64 kMaxFileBytes = 1024 * 1024;

// The file as it is now, or the system's words for why it cannot be read.
// Missing is no fault: every setting is unset.
struct Contents {
    IniText text;
    QString unreadable;
    bool tooLarge = false;
};

Contents readFile(const QString& path)
{
    Contents contents;
    const QFileInfo info(path);
    if (!info.exists())
        return contents;
    if (!info.isFile()) {
        contents.unreadable = SettingsFile::tr("it is not a file");
        return contents;
    }
    const auto tooLarge = [&contents] {
        contents.tooLarge = true;
        contents.unreadable = SettingsFile::tr("it is larger than 1 MiB and is not read");
        return contents;
    };
    if (info.size() > kMaxFileBytes)
        return tooLarge();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        contents.unreadable = file.errorString();
        return contents;
    }
    // It may have grown since.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        contents.unreadable = file.errorString();
        return contents;
    }
    if (bytes.size() > kMaxFileBytes)
        return tooLarge();
    contents.text = IniText(bytes);
    return contents;
}

QString unwritable(const QString& path, const QString& reason)
{
    return SettingsFile::tr("%1 cannot be written (%2)").arg(shown(path), reason);
}

// Over the old text, then cut to the new length: the file is never
// emptied first. Empty on success, else the system's reason.
QString writeInPlace(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.write(bytes) != bytes.size() || !file.flush()
        || !file.resize(bytes.size()))
        return file.errorString();
    file.close();
    return file.error() == QFileDevice::NoError ? QString() : file.errorString();
}

QString lineProblem(const IniText::Problem& problem)
{
    switch (problem.fault) {
    case IniText::Fault::NoEquals:
        return SettingsFile::tr("line %1 is not used: it is neither name=value, a [section] nor a comment")
            .arg(problem.line);
    case IniText::Fault::BadSection:
        return SettingsFile::tr(
                   "line %1 is no [section] header: the settings below it, up to the next section, are not used")
            .arg(problem.line);
    }
    return QString();
}

// Where a write must go: the file itself, or the file a link (or a chain of
// them) points to. A link to nothing is not followed: writing would make a
// file wherever it points.
struct Target {
    QString path;
    QString problem;
};

Target writeTarget(const QString& path)
{
    QFileInfo info(path);
    if (!info.isSymLink())
        return {path, QString()};
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    if (info.isSymLink() || !info.exists())
        return {QString(),
                SettingsFile::tr("%1 is a link to %2, which does not exist").arg(shown(path), shown(info.filePath()))};
    return {info.filePath(), QString()};
}

} // namespace

SettingsFile::SettingsFile(QString path) : path_(std::move(path)) { }

QString SettingsFile::pathIn(const QString& programDirectory)
{
    return QDir(programDirectory).absoluteFilePath(QStringLiteral("tarnwick.ini"));
}

PortSettings SettingsFile::ports() const
{
    const IniText text = readFile(path_).text;
    PortSettings ports;
    for (std::size_t i = 0; i < ports.com.size(); ++i)
        ports.com[i] = text.value(kPorts, comKey(i)).value_or(QString());
    return ports;
}

CentralSettings SettingsFile::central() const
{
    const IniText text = readFile(path_).text;
    return {text.value("central", "conninfo").value_or(QString()),
            text.value("central", "station").value_or(QString())};
}

ReadingsSettings SettingsFile::readings() const
{
    const IniText text = readFile(path_).text;
    ReadingsSettings readings;
    for (std::size_t i = 0; i < readings.readings.size(); ++i) {
        const int reading = ReadingsSettings::kReadings[i];
        const QString prefix = QStringLiteral("reading%1.").arg(reading);
        auto value = [&](const char* key) {
            return text.value("readings", (prefix + QLatin1String(key)).toLatin1()).value_or(QString()).trimmed();
        };
        auto limit = [&](const char* key) -> std::optional<double> {
            bool ok = false;
            const double v = QLocale::c().toDouble(value(key), &ok);
            if (!ok || !std::isfinite(v))
                return std::nullopt;
            return reading == 1 ? v / 10.0 : v;
        };
        readings.readings[i] = {value("name"), value("unit"), limit("low"), limit("high")};
    }
    return readings;
}

UiSettings SettingsFile::ui() const
{
    return {readFile(path_).text.value("ui", "language").value_or(QString()).toLower()};
}

QString SettingsFile::savePorts(const PortSettings& ports)
{
    const Target target = writeTarget(path_);
    if (!target.problem.isEmpty())
        return target.problem;
    // What the file holds now, with any edit made since the start: a file
    // that cannot be read is not written over.
    Contents contents = readFile(target.path);
    if (!contents.unreadable.isEmpty())
        return unwritable(path_, contents.unreadable);
    IniText& text = contents.text;
    const QByteArray before = text.bytes();
    for (std::size_t i = 0; i < ports.com.size(); ++i) {
        const QByteArray key = comKey(i);
        if (ports.com[i].isEmpty()) {
            text.remove(kPorts, key);
        } else if (text.value(kPorts, key) != ports.com[i] && !text.setValue(kPorts, key, ports.com[i])) {
            return unwritable(path_, tr("the name of the port for %1 holds a line break").arg(QLatin1String(key)));
        }
    }
    const QByteArray after = text.bytes();
    if (after == before)
        return QString();

    struct stat old { };
    const bool existed = ::stat(QFile::encodeName(target.path).constData(), &old) == 0;
    QSaveFile file(target.path);
    // A file the engineer may write in a folder that takes no new file is
    // still written, in place, whatever the folder's reason: Qt's own
    // fallback covers only a folder without write permission, not one made
    // immutable or on a file system that refuses the temporary's name.
    if (!file.open(QIODevice::WriteOnly)) {
        const QString reason = writeInPlace(target.path, after);
        return reason.isEmpty() ? QString() : unwritable(path_, reason);
    }
    // The new file takes the old one's mode as it is, and, where the system
    // lets it, its owner: a save by root must not leave the engineer a file
    // that only root may edit.
    if (existed) {
        // Only root may hand a file to another user; anyone else's save keeps
        // the file his own, as a rename must.
        [[maybe_unused]] const int owned = ::fchown(file.handle(), old.st_uid, old.st_gid);
        ::fchmod(file.handle(), old.st_mode & 07777);
    }
    if (file.write(after) != after.size() || !file.commit())
        return unwritable(path_, file.errorString());
    return QString();
}

QString SettingsFile::readProblem() const
{
    const Contents contents = readFile(path_);
    if (contents.tooLarge)
        return tr("%1 is larger than 1 MiB and is not read: every setting has its default").arg(shown(path_));
    if (!contents.unreadable.isEmpty())
        return tr("%1 cannot be read (%2); its settings are not used").arg(shown(path_), contents.unreadable);
    const std::vector<IniText::Problem> problems = contents.text.problems();
    // A file that is no ini at all would fill the line: the first few say
    // enough.
    constexpr std::size_t kShown = 3;
    QStringList said;
    for (std::size_t i = 0; i < std::min(problems.size(), kShown); ++i)
        said << lineProblem(problems[i]);
    if (problems.size() > kShown)
        said << tr("%n more line(s) not used", nullptr, int(problems.size() - kShown));
    if (said.isEmpty())
        return QString();
    return tr("%1: %2", "the file, then what is wrong in it")
        .arg(shown(path_), said.join(tr("; ", "between the lines said of the file")));
}

QString SettingsFile::readProblemSummary() const
{
    const Contents contents = readFile(path_);
    if (contents.tooLarge)
        return tr("tarnwick.ini is over 1 MiB; defaults apply");
    if (!contents.unreadable.isEmpty())
        return tr("tarnwick.ini cannot be read; defaults apply");
    const std::vector<IniText::Problem> problems = contents.text.problems();
    if (problems.empty())
        return QString();
    if (problems.size() == 1)
        return tr("tarnwick.ini: line %1 is not used").arg(problems.front().line);
    return tr("tarnwick.ini: %n line(s) are not used", nullptr, int(problems.size()));
}

} // namespace tarnwick
