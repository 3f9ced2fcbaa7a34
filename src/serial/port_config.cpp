#include "serial/port_config.h"

#include <cstdint>

#include "common/control_error.h"
#include "serial/mscomm.h"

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

void ConfigurePort(MSComm& comm, int listIndex)
{
    if (comm.PortOpen())
        comm.setPortOpen(false);
    comm.setCommPort(portNumberForListIndex(listIndex));
    comm.setInputMode(comInputModeBinary);
    comm.setInBufferSize(12000);
    comm.setSettings(QStringLiteral("19200,e,8,1"));
    comm.setRThreshold(12);
    comm.setInputLen(12);
    if (comm.PortOpen())
        return;
    try {
        comm.setPortOpen(true);
    } catch (const ControlError&) {
        // The adapter may be plugged in after the pick: open it when it is.
        if (comm.openFailure() == OpenFailure::NoDevice)
            comm.awaitDevice();
        throw;
    }
}

QString portWarningText() { return QStringLiteral("该端口不能正常使用,请确认后重新选择"); }

QString portWarningTitle() { return QStringLiteral("警告"); }

} // namespace tarnwick
