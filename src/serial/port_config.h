#pragma once

#include <stdexcept>

#include <QString>
#include <QStringList>

#include "serial/serial_line.h"

namespace tarnwick {

class PortWatch;

// The instrument's line: 19200 baud, even parity, 8 data bits, 1 stop bit.
inline constexpr LineSettings kInstrumentLine {19200, QSerialPort::EvenParity, QSerialPort::Data8,
                                               QSerialPort::OneStop};

// The entries of the port list, "Com 1" to "Com 4"; entry i picks port i + 1.
QStringList portListEntries();
int portNumberForListIndex(int listIndex);

// A port that cannot be used: none chosen, or the device's reason for not
// opening. The operator is shown the port warning, not this reason.
class PortError : public std::runtime_error {
public:
    explicit PortError(const QString& reason) : std::runtime_error(reason.toStdString()) { }
};

// Closes the line if open, points it at the device the port watch numbers
// as the list entry's port, with the instrument's line settings, and opens
// it. Throws PortError when no entry is chosen or the device cannot be
// opened; the old port is closed by then, so after a failure no port is
// open. When the device is not there, the line is left waiting for it and
// opens it by itself as soon as it appears.
void ConfigurePort(SerialLine& line, PortWatch& ports, int listIndex);

// The warning shown when a port cannot be used.
QString portWarningText();
QString portWarningTitle();

} // namespace tarnwick
