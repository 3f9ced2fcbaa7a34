#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include "serial/serial_ports.h"
#include "settings/settings_file.h"

class QTimer;

namespace tarnwick {

class SerialLine;

// Keeps the numbers of "Com 1" to "Com 4" up to date while the program runs:
// looks for ports every two seconds, numbers the new ones, keeps the numbers
// in tarnwick.ini and tells the serial line which device its number
// opens. The open line is never touched; a line waiting for its device
// opens the new one on its next try. The one place "Com N" becomes a device.
class PortWatch : public QObject {
    Q_OBJECT
public:
    PortWatch(SettingsFile settings, SerialRoots roots, QObject* parent = nullptr);

    // From now on `line` opens the device numbered `port`, as the
    // assignment has it at each change.
    void follow(SerialLine& line, int port);
    // Looks now, then every two seconds.
    void start();
    // Looks now, whatever the fingerprint says.
    void refresh();

    const PortAssignment& assignment() const { return assignment_; }
    // What "Com port" opens; empty when there is no such number.
    QString device(int port) const;
    // The item's tooltip: its description and device.
    QString tooltip(int port) const;
    // What the adapter on it calls itself; empty when unknown.
    QString description(int port) const;

    static constexpr int kPollIntervalMs = 2000;

signals:
    void changed();
    // Something the operator should read once: a port left without a number,
    // or numbers that could not be saved: a few words for the status line,
    // and the whole of it with the ports' and the file's names.
    void notice(const QString& text, const QString& details);

private:
    void poll();
    void apply(const std::vector<FoundPort>& found);
    void pushDevices();

    SettingsFile settings_;
    SerialRoots roots_;
    QTimer* timer_ = nullptr;
    SerialLine* line_ = nullptr;
    int port_ = 0; // the number line_ follows
    QString fingerprint_;
    PortSettings numbers_; // as last read or kept; the file is read once
    PortAssignment assignment_;
    QSet<QString> toldUnnumbered_;
    bool toldSaveProblem_ = false;
};

} // namespace tarnwick
