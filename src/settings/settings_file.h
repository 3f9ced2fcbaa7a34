#pragma once

#include <array>
#include <optional>

#include <QCoreApplication>
#include <QString>

namespace tarnwick {

// What the program keeps in tarnwick.ini, as plain values.
struct PortSettings {
    // The stable identity of the port saved for "Com 1" to "Com 4"; empty
    // where no port is saved.
    std::array<QString, 4> com;
    bool operator==(const PortSettings&) const = default;
};

struct CentralSettings {
    QString conninfo; // a libpq connection string or URI; empty: no server
    QString station; // empty: the host name
    bool operator==(const CentralSettings&) const = default;
};

struct UiSettings {
    QString language; // "zh", "en" or empty: from the system locale
    bool operator==(const UiSettings&) const = default;
};

// How the trend names one reading and where its limits lie; each part unset
// where the file does not give it (or gives no number for a limit).
struct ReadingSettings {
    QString name;
    QString unit;
    std::optional<double> low, high; // as the grid shows the reading (reading1 with its decimal)
    bool operator==(const ReadingSettings&) const = default;
};

// [readings]: reading0.name, reading0.unit, reading0.low, reading0.high and
// the same for 1, 2 and 4, in that order here. Only read, never written.
struct ReadingsSettings {
    static constexpr std::array<int, 4> kReadings {0, 1, 2, 4};
    std::array<ReadingSettings, 4> readings;
    bool operator==(const ReadingsSettings&) const = default;
};

// tarnwick.ini beside the program, sections [ports], [central], [ui] and [readings].
//
// The file is the engineer's: it is read as written (see IniText for the
// rules) and the program writes only the lines of the keys it manages, com1
// to com4 in [ports]; every other byte stays as it was. A file that cannot be
// read, has lines that cannot be read, or cannot be written never stops the
// program: what can be read is used, what cannot is taken as unset, and
// readProblem and a failed save say why. No secret is ever read from or
// written to the file.
class SettingsFile {
    Q_DECLARE_TR_FUNCTIONS(SettingsFile)

public:
    explicit SettingsFile(QString path);
    static QString pathIn(const QString& programDirectory);

    QString path() const { return path_; }

    // Each read reads the file anew: it is small, rarely read, and the
    // engineer may edit it while the program runs.
    PortSettings ports() const;
    CentralSettings central() const;
    UiSettings ui() const;
    // reading1's limits are written in its tenths, as the instrument sends
    // it (low=123 for 12.3), and come back here as the grid shows it.
    ReadingsSettings readings() const;

    // Brings the lines of com1 to com4 in [ports] to ports: a changed number
    // rewrites its line, a new one gets a line after the last key of
    // [ports], an empty one loses its line. The file is read again just
    // before, so an edit made meanwhile is kept, and is replaced whole
    // through a temporary file (written in place where its folder takes no
    // new files), so a crash never leaves half of it. A link is followed, and
    // the file keeps its mode (and, saved by root, its owner). Returns an empty string on success, else why
    // the file was not written.
    QString savePorts(const PortSettings& ports);

    // Why the file cannot be read, or which of its lines are not used and
    // why, each with its line number; empty when all is well.
    QString readProblem() const;
    // The same in a few words, for a line with little room: the lines by
    // their numbers, without the file's path or the reasons.
    QString readProblemSummary() const;

private:
    QString path_;
};

} // namespace tarnwick
