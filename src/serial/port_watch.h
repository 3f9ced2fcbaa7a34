#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include "serial/serial_ports.h"
#include "settings/settings_file.h"

class QTimer;

namespace tarnwick {

class MSComm;

// Keeps the numbers of "Com 1" to "Com 4" up to date while the program runs:
// looks for ports every two seconds, numbers the new ones, keeps the numbers
// in tarnwick.ini and tells the serial control which device each number
// opens. The open port is never touched; a control waiting for its device
// opens the new one on its next try.
class PortWatch : public QObject {
    Q_OBJECT
public:
    PortWatch(SettingsFile settings, SerialRoots roots, QObject* parent = nullptr);

    // The control whose device map follows the assignment; set at once.
    void attach(MSComm& comm);
    // Looks now, then every two seconds.
    void start();
    // Looks now, whatever the fingerprint says.
    void refresh();

    const PortAssignment& assignment() const { return assignment_; }
    // The item's tooltip: its description and device.
    QString tooltip(int port) const;
    // What the adapter on it calls itself; empty when unknown.
    QString description(int port) const;

    static constexpr int kPollIntervalMs = 2000;

signals:
    void changed();
    // Something the operator should read once: a port left without a number,
    // or numbers that could not be saved.
    void notice(const QString& text);

private:
    void poll();
    void apply(const std::vector<FoundPort>& found);
    void pushDevices();

    SettingsFile settings_;
    SerialRoots roots_;
    QTimer* timer_ = nullptr;
    MSComm* comm_ = nullptr;
    QString fingerprint_;
    PortSettings numbers_; // as last read or kept; the file is read once
    PortAssignment assignment_;
    QSet<QString> toldUnnumbered_;
    bool toldSaveProblem_ = false;
};

} // namespace tarnwick
