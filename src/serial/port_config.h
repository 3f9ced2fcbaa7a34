#pragma once

#include <QString>
#include <QStringList>

namespace tarnwick {

class MSComm;

// The entries of the port list, "Com 1" to "Com 4"; entry i picks port i + 1.
QStringList portListEntries();
int portNumberForListIndex(int listIndex);

// Closes the serial control if open, points it at the port of the list entry,
// sets the line and buffer settings for the instrument's 12-byte frames and
// opens it. Throws ControlError from the first step that fails; the old port
// is closed by then, so after a failure no port is open. When the device is
// not there, the control is left waiting for it and opens it by itself as
// soon as it appears.
void ConfigurePort(MSComm& comm, int listIndex);

// The warning shown when a port cannot be used.
QString portWarningText();
QString portWarningTitle();

} // namespace tarnwick
