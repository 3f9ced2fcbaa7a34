#pragma once

#include <array>
#include <vector>

#include <QString>
#include <QStringList>

#include "settings/settings_file.h"

namespace tarnwick {

// Where the serial ports are looked for. udev names every USB serial adapter
// by its serial number (by-id) and by the socket it is plugged into
// (by-path); those names survive replugs and reboots, the ttyUSB numbers do not.
struct SerialRoots {
    QString byId;
    QString byPath;
    // Whether the ports the system lists without such a link (on-board UARTs)
    // count too.
    bool systemPorts = true;
    // Where a number without a port finds ttyS(N-1).
    QString fallbackDir = QStringLiteral("/dev");

    // /dev/serial/by-id and /dev/serial/by-path with the system's own ports.
    // For tests, TARNWICK_SERIAL_DIR names a folder that stands in for
    // /dev/serial (its by-id and by-path folders) and for /dev's ttyS0 to
    // ttyS3; the system's ports are then left out, so the machine's own UARTs
    // never take part in a test.
    static SerialRoots fromEnvironment();
};

// A port as the system lists it (QSerialPortInfo).
struct SystemPort {
    QString device; // /dev/ttyS0, /dev/ttyUSB0
    QString description; // "USB-Serial Controller"; may be empty
    QString serialNumber; // the adapter's own, empty when it has none
};

std::vector<SystemPort> listSystemPorts();

struct FoundPort {
    // What the port is known by from one plug-in to the next, and the path
    // it is opened through: its by-id link when that names only this
    // adapter (it has a serial number, or no identical one is plugged in),
    // else its by-path link, else its device.
    QString identity;
    QString device; // the kernel's device it is now, /dev/ttyUSB3
    QString description; // empty when the system does not say
    bool adapter = false; // found through a udev link (USB), not on-board
    bool operator==(const FoundPort&) const = default;
};

// Every link under the roots whose target exists is a port, whether or not
// the system lists it; then every system port that no link points to.
std::vector<FoundPort> discoverPorts(const SerialRoots& roots, const std::vector<SystemPort>& system);

// A cheap fingerprint of what discoverPorts would find: the links and their
// targets (and the kernel's tty names when system ports count). Polled;
// the full discovery runs only when it changes.
QString portsFingerprint(const SerialRoots& roots);

inline constexpr int kComPorts = 4;

struct ComAssignment {
    QString device; // what "Com N" opens
    QString identity; // the port numbered N; empty when none is
    QString description; // of that port, when it is present and the system says
    QString current; // the kernel's device it is now; empty while absent
    bool overridden = false; // TARNWICK_COMN chose the device
    bool operator==(const ComAssignment&) const = default;
};

struct PortAssignment {
    std::array<ComAssignment, kComPorts> com;
    PortSettings numbers; // what tarnwick.ini keeps: the identity numbered N
    QStringList unnumbered; // present ports left without a number, all four being taken
    bool operator==(const PortAssignment&) const = default;
};

// TARNWICK_COM1 .. TARNWICK_COM4; empty where unset.
std::array<QString, kComPorts> comOverridesFromEnvironment();

// Which device each "Com N" opens.
//  - TARNWICK_COMN (overrides[N-1]) wins.
//  - Else the port saved for N, present or not: an adapter that is out keeps
//    its number for when it comes back.
//  - A port without a number takes the lowest free one; adapters are
//    numbered before on-board ports, each in the order of their devices.
//  - A number without a port opens ttyS(N-1) in fallbackDir (/dev).
// Saved values that are not absolute paths, or repeat an earlier number's,
// are taken as unset.
PortAssignment assignPorts(const std::vector<FoundPort>& found, const PortSettings& saved,
                           const std::array<QString, kComPorts>& overrides,
                           const QString& fallbackDir = QStringLiteral("/dev"));

} // namespace tarnwick
