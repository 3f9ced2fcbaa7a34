#include "ui/status_line.h"

#include <algorithm>
#include <limits>

#include <QCoreApplication>
#include <QStringList>

namespace tarnwick {

namespace {

struct StatusLine {
    Q_DECLARE_TR_FUNCTIONS(StatusLine)
};

QString failureText(OpenFailure failure, const QString& reason = QString())
{
    switch (failure) {
    case OpenFailure::None:
        return QString();
    case OpenFailure::NoDevice:
        return StatusLine::tr("no such device (is the adapter plugged in?)");
    case OpenFailure::PermissionDenied:
        return StatusLine::tr(
            "permission denied: join the group dialout (sudo adduser $USER dialout), then log in again");
    case OpenFailure::Busy:
        return StatusLine::tr("busy: another program is using it");
    case OpenFailure::Other:
        if (!reason.isEmpty())
            return StatusLine::tr("the device cannot be opened: %1").arg(reason);
        return StatusLine::tr("the device cannot be opened");
    }
    return QString();
}

QString statusLine(const StatusInfo& info, bool details)
{
    QStringList parts;
    // Rows the store does not take come first: it is the one thing the
    // operator must act on, and the line is cut at its end when narrow.
    if (info.saving >= 0) {
        const QString reason = details ? info.writeError : QString();
        parts << (reason.isEmpty() ? StatusLine::tr("Saving %n record(s)…", nullptr, pluralCount(info.saving))
                                   : StatusLine::tr("Saving %n record(s)…", nullptr, pluralCount(info.saving))
                          + QStringLiteral(" (") + reason + u')');
    } else if (info.waiting > 0 || !info.writeError.isEmpty()) {
        const QString reason = details || info.writeSummary.isEmpty() ? info.writeError : info.writeSummary;
        const int waiting = pluralCount(info.waiting);
        parts
            << (reason.isEmpty()
                    ? StatusLine::tr("%n record(s) waiting to be saved", nullptr, waiting)
                    : StatusLine::tr("%n record(s) waiting to be saved: %1 (retrying)", nullptr, waiting).arg(reason));
    }
    QString port = info.portName.isEmpty() ? StatusLine::tr("Port") : info.portName;
    if (!info.device.isEmpty() && !info.portDescription.isEmpty())
        port += QStringLiteral(" (%1, %2)").arg(info.device, info.portDescription);
    else if (!info.device.isEmpty())
        port += QStringLiteral(" (%1)").arg(info.device);
    const QString failure = failureText(info.failure, info.failureReason);
    switch (info.port) {
    case PortState::Open:
        port = StatusLine::tr("%1 open").arg(port);
        break;
    case PortState::Closed:
        port = failure.isEmpty() ? StatusLine::tr("%1 not open").arg(port)
                                 : StatusLine::tr("%1 not open: %2").arg(port, failure);
        break;
    case PortState::Lost:
        port = StatusLine::tr("%1 lost, waiting for the device to come back").arg(port);
        break;
    case PortState::Awaiting:
        port = StatusLine::tr("%1 not open: %2")
                   .arg(port, failure.isEmpty() ? failureText(OpenFailure::NoDevice) : failure)
            + QStringLiteral("; ") + StatusLine::tr("waiting for the device, it opens as soon as it is connected");
        break;
    }
    parts << port;
    parts << (info.rows >= 0 ? StatusLine::tr("records: %1").arg(info.rows) : StatusLine::tr("database not open"));
    parts << StatusLine::tr("frames received: %1").arg(info.accepted);
    parts << StatusLine::tr("stretches discarded: %1").arg(info.rejected);
    const QString yield = yieldText(info.passed, info.failed);
    if (!yield.isEmpty())
        parts << yield;
    parts << info.notices;
    parts << info.storeNotices;
    parts << info.infoNotices;
    if (!info.central.isEmpty())
        parts << info.central;
    return parts.join(QStringLiteral("  |  "));
}

} // namespace

QString statusText(const StatusInfo& info) { return statusLine(info, false); }

QString statusDetails(const StatusInfo& info) { return statusLine(info, true); }

QString yieldText(std::int64_t passed, std::int64_t failed)
{
    if (passed < 0 || failed < 0)
        return QString();
    QString text = QStringLiteral("PASS %1  FAIL %2").arg(passed).arg(failed);
    if (passed + failed > 0)
        text += QStringLiteral("  ")
            + StatusLine::tr("yield %1 %").arg(100.0 * double(passed) / double(passed + failed), 0, 'f', 1);
    return text;
}

bool statusIsAlarm(const StatusInfo& info)
{
    return !info.writeError.isEmpty() || !info.storeNotices.isEmpty() || info.centralAlarm;
}

} // namespace tarnwick
