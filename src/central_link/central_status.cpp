#include "central_link/central_status.h"

#include <QCoreApplication>

namespace tarnwick::central {

QString centralStatusText(const CentralStatus& status)
{
    QString text;
    switch (status.state) {
    case ServerState::Off:
        return QString();
    case ServerState::Unusable:
        text = QCoreApplication::translate("CentralLink", "Server not used: %1").arg(status.reason);
        if (status.waiting > 0)
            text += QLatin1String(", ")
                + QCoreApplication::translate("CentralLink", "%n record(s) waiting for a usable server setting",
                                              nullptr, int(status.waiting));
        return text;
    case ServerState::Connecting:
        text = QCoreApplication::translate("CentralLink", "Server: connecting");
        break;
    case ServerState::Sending:
        text = status.commitWaiting > 0
            ? QCoreApplication::translate("CentralLink", "Server: commit waiting %1 s (synchronous standby missing?)")
                  .arg(status.commitWaiting)
            : QCoreApplication::translate("CentralLink", "Server: sending");
        break;
    case ServerState::UpToDate:
        text = status.unconfirmed > 0 ? QCoreApplication::translate(
                   "CentralLink", "Server: %n record(s) not confirmed by a standby (synchronous standby missing?)",
                   nullptr, int(status.unconfirmed))
                                      : QCoreApplication::translate("CentralLink", "Server: up to date");
        break;
    case ServerState::Unreachable:
        text = QCoreApplication::translate("CentralLink", "Server unreachable: %1 (retrying)").arg(status.reason);
        break;
    case ServerState::Outage:
        text = QCoreApplication::translate("CentralLink", "Server out of service: %1 (retrying)").arg(status.reason);
        break;
    case ServerState::Refused:
        text = QCoreApplication::translate("CentralLink", "Server refused the rows: %1 (retrying)").arg(status.reason);
        break;
    }
    if (status.lost > 0 && status.state != ServerState::Unusable)
        text = QCoreApplication::translate("CentralLink", "Server lost %n record(s) already sent; sending them again",
                                           nullptr, int(status.lost))
            + QLatin1String(" (") + text + QLatin1Char(')');
    if (status.waiting > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink", "%n row(s) waiting", nullptr, int(status.waiting));
    if (status.emptied > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink", "%n value(s) sent empty (not valid for their column)", nullptr,
                                          int(status.emptied));
    if (status.lostDeleted > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink",
                                          "%n record(s) the server lost were deleted here and cannot be sent again",
                                          nullptr, int(status.lostDeleted));
    return text;
}

bool centralStatusIsAlarm(const CentralStatus& status) { return status.lost > 0 || status.lostDeleted > 0; }

} // namespace tarnwick::central
