#pragma once

#include <array>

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
    QString station;  // empty: the host name
    bool operator==(const CentralSettings&) const = default;
};

struct UiSettings {
    QString language; // "zh", "en" or empty: from the system locale
    bool operator==(const UiSettings&) const = default;
};

// tarnwick.ini beside the program, sections [ports], [central] and [ui].
//
// A file that cannot be read, is damaged, or cannot be written never stops
// the program: what can be read is used, what cannot is taken as unset, and
// a failed save says why through its result. No secret is ever read from or
// written to the file.
class SettingsFile {
public:
    explicit SettingsFile(QString path);
    static QString pathIn(const QString& programDirectory);

    QString path() const { return path_; }

    PortSettings ports() const;
    CentralSettings central() const;
    UiSettings ui() const;

    // Returns an empty string on success, else why the file was not written.
    QString savePorts(const PortSettings& ports);
    QString saveCentral(const CentralSettings& central);
    QString saveUi(const UiSettings& ui);

    // Why the file could not be read, or an empty string.
    QString readProblem() const;

private:
    QString path_;
};

} // namespace tarnwick
