#pragma once

#include <optional>

#include <QString>

#include "settings/settings_file.h"

namespace tarnwick::central {

// Where the records go and under which station name, as the program uses it.
struct CentralConfig {
    QString conninfo; // empty: no server, the program keeps its records to itself
    QString station;
    // Why the setting cannot be used (unreadable, or it holds a password);
    // empty when it can.
    QString problem;
    bool configured() const { return !conninfo.isEmpty(); }
};

// The [central] settings with TARNWICK_CENTRAL (given as envConninfo; none
// when unset) over conninfo. A password in the setting is refused: it would
// sit in a plain file or the environment; libpq's own means (~/.pgpass,
// PGPASSFILE, a service file) keep it out of both.
CentralConfig resolveConfig(const CentralSettings& settings, const std::optional<QString>& envConninfo,
                            const QString& hostName);

// The same from tarnwick.ini beside the program, the environment and the host name.
CentralConfig configFor(const QString& programDirectory);

} // namespace tarnwick::central
