#pragma once

#include <cstdint>

#include <QString>

namespace tarnwick {

enum class PortState { Closed, Open, Lost };

// What the operator needs to see to trust that data flows.
struct StatusInfo {
    QString portName;   // "Com 1"
    QString device;     // "/dev/ttyS0"
    PortState port = PortState::Closed;
    std::int64_t rows = -1; // rows in the table; -1 when the store is not open
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::size_t waiting = 0; // rows kept in memory until the store takes writes
    QString writeError;
};

QString statusText(const StatusInfo& info);

} // namespace tarnwick
