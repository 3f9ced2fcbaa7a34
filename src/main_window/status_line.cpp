#include "status_line.h"

#include <QStringList>

namespace tarnwick {

QString statusText(const StatusInfo& info)
{
    QStringList parts;
    QString port = info.portName.isEmpty() ? QStringLiteral("端口") : info.portName;
    if (!info.device.isEmpty())
        port += QStringLiteral(" (%1)").arg(info.device);
    switch (info.port) {
    case PortState::Open: port += QStringLiteral(" 已打开"); break;
    case PortState::Closed: port += QStringLiteral(" 未打开"); break;
    case PortState::Lost: port += QStringLiteral(" 连接已断开,等待设备重新连接"); break;
    }
    parts << port;
    parts << (info.rows >= 0 ? QStringLiteral("记录 %1 条").arg(info.rows) : QStringLiteral("数据库未打开"));
    parts << QStringLiteral("接收 %1 帧").arg(info.accepted);
    parts << QStringLiteral("丢弃 %1 段").arg(info.rejected);
    if (info.waiting > 0 || !info.writeError.isEmpty()) {
        QString waiting = QStringLiteral("%1 条记录等待保存").arg(info.waiting);
        if (!info.writeError.isEmpty())
            waiting += QStringLiteral(": %1 (自动重试)").arg(info.writeError);
        parts << waiting;
    }
    return parts.join(QStringLiteral("  |  "));
}

} // namespace tarnwick
