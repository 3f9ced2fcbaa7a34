/*
 * Turns a pick from the port list into an open serial line. The old port is closed first, then the
 * port watch gives the line its device, and the opening uses that device with the stored settings.
 * A failed step ends in PortError.
 */
#include "serial/port_config.h"

#include <cstdint>

#include "serial/port_watch.h"
#include "serial/serial_line.h"

namespace tarnwick {

namespace {
constexpr int kPortEntries = 4;
}

QStringList portListEntries()
{
    QStringList entries;
    for (int i = 0; i < kPortEntries; ++i)
        entries.insert(i, QStringLiteral("Com %1").arg(portNumberForListIndex(i)));
    return entries;
}

int portNumberForListIndex(int listIndex) { return std::int16_t(listIndex + 1); }

void ConfigurePort(SerialLine& line, PortWatch& ports, int listIndex)
{
    line.close();
    const int port = portNumberForListIndex(listIndex);
    // No selection, index -1, gives port 0 and stops here, before follow, so the watch keeps its
    // earlier port.
    if (port < 1 || port > kComPorts)
        throw PortError(QStringLiteral("No port is chosen"));
    ports.follow(line, port);
    line.setSettings(kInstrumentLine); // applied by the opening
    if (line.open(line.device()))
        return;
    // The adapter may be plugged in after the pick: open it when it is.
    if (line.openFailure() == OpenFailure::NoDevice)
        line.awaitDevice();
    throw PortError(line.errorString());
}

QString portWarningText() { return QStringLiteral("该端口不能正常使用,请确认后重新选择"); }

QString portWarningTitle() { return QStringLiteral("警告"); }

} // namespace tarnwick
