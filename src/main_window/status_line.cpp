/*
 * Builds the operator's status line from a StatusInfo. The parts are gathered in a fixed order,
 * some only when they have something to tell, and joined with bars. statusText and statusDetails
 * share this path and differ only in which text they prefer for a failed write. The yield text can
 * also be had on its own.
 */
#include "status_line.h"

#include <QCoreApplication>
#include <QStringList>

namespace tarnwick {

namespace {

// Empty for None, which statusLine takes as nothing to add after the port's state.
QString failureText(OpenFailure failure, const QString& reason = QString())
{
    switch (failure) {
    case OpenFailure::None: return QString();
    case OpenFailure::NoDevice:
        return QCoreApplication::translate("StatusLine", "no such device (is the adapter plugged in?)");
    case OpenFailure::PermissionDenied:
        return QCoreApplication::translate(
            "StatusLine", "permission denied: join the group dialout (sudo adduser $USER dialout), then log in again");
    case OpenFailure::Busy:
        return QCoreApplication::translate("StatusLine", "busy: another program is using it");
    case OpenFailure::Other:
        if (!reason.isEmpty())
            return QCoreApplication::translate("StatusLine", "the device cannot be opened: %1").arg(reason);
        return QCoreApplication::translate("StatusLine", "the device cannot be opened");
    }
    return QString();
}

QString statusLine(const StatusInfo& info, bool details)
{
    QStringList parts;
    // Rows the store does not take come first: it is the one thing the
    // operator must act on, and the line is cut at its end when narrow.
    if (info.waiting > 0 || !info.writeError.isEmpty()) {
        QString waiting = QStringLiteral("%1 条记录等待保存").arg(info.waiting);
        // The details give writeError in full; the short line prefers writeSummary and falls back
        // to writeError where there is none. With rows waiting and both empty, only the count is
        // shown.
        const QString reason = details || info.writeSummary.isEmpty() ? info.writeError : info.writeSummary;
        if (!reason.isEmpty())
            waiting += QStringLiteral(": %1 (自动重试)").arg(reason);
        parts << waiting;
    }
    QString port = info.portName.isEmpty() ? QStringLiteral("端口") : info.portName;
    if (!info.device.isEmpty() && !info.portDescription.isEmpty())
        port += QStringLiteral(" (%1, %2)").arg(info.device, info.portDescription);
    else if (!info.device.isEmpty())
        port += QStringLiteral(" (%1)").arg(info.device);
    const QString failure = failureText(info.failure, info.failureReason);
    switch (info.port) {
    case PortState::Open: port += QStringLiteral(" 已打开"); break;
    case PortState::Closed:
        port += QStringLiteral(" 未打开");
        if (!failure.isEmpty())
            port += QStringLiteral(": ") + failure;
        break;
    case PortState::Lost: port += QStringLiteral(" 连接已断开,等待设备重新连接"); break;
    case PortState::Awaiting:
        // With no failure recorded, a port still awaited is reported as a missing device, so the
        // line names a reason either way.
        port += QStringLiteral(" 未打开: ") + (failure.isEmpty() ? failureText(OpenFailure::NoDevice) : failure)
            + QStringLiteral("; ")
            + QCoreApplication::translate("StatusLine", "waiting for the device, it opens as soon as it is connected");
        break;
    }
    parts << port;
    // A negative count means the store is not open; 0 is an open, empty table and is shown as a
    // count.
    parts << (info.rows >= 0 ? QStringLiteral("记录 %1 条").arg(info.rows) : QStringLiteral("数据库未打开"));
    parts << QStringLiteral("接收 %1 帧").arg(info.accepted);
    parts << QStringLiteral("丢弃 %1 段").arg(info.rejected);
    const QString yield = yieldText(info.passed, info.failed);
    if (!yield.isEmpty())
        parts << yield;
    parts << info.notices;
    parts << info.storeNotices;
    if (!info.central.isEmpty())
        parts << info.central;
    return parts.join(QStringLiteral("  |  "));
}

} // namespace

QString statusText(const StatusInfo& info) { return statusLine(info, false); }

QString statusDetails(const StatusInfo& info) { return statusLine(info, true); }

QString yieldText(std::int64_t passed, std::int64_t failed)
{
    // A negative count stands for no tally: the empty text makes statusLine leave the part out.
    if (passed < 0 || failed < 0)
        return QString();
    QString text = QStringLiteral("PASS %1  FAIL %2").arg(passed).arg(failed);
    // Before the first result there is no share to work out, and 0 / 0 would print as nan. With 47
    // passed and 3 failed, 100 * 47 / 50 gives "yield 94.0 %".
    if (passed + failed > 0)
        text += QStringLiteral("  ")
            + QCoreApplication::translate("StatusLine", "yield %1 %").arg(100.0 * double(passed) / double(passed + failed), 0, 'f', 1);
    return text;
}

// Rows waiting without a write error do not raise the alarm by themselves.
bool statusIsAlarm(const StatusInfo& info) { return !info.writeError.isEmpty() || !info.storeNotices.isEmpty(); }

QString storeReplacedNotice()
{
    return QCoreApplication::translate("StatusLine", "record.db was moved or removed; a new one was started");
}

QString fieldRefusedNotice(const QString& field, const QString& reason)
{
    // Both values go into one arg call, so a "%2" inside a field's name stays as it is; chained
    // calls would put the reason there.
    return QCoreApplication::translate("StatusLine", "the table refuses field %1 (%2); rows are stored without it")
        .arg(field, reason);
}

} // namespace tarnwick
