#include "serial/port_watch.h"

#include <QTimer>

#include "serial/serial_line.h"

namespace tarnwick {

PortWatch::PortWatch(SettingsFile settings, SerialRoots roots, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), roots_(std::move(roots)), timer_(new QTimer(this))
{
    // Read once: from here on the numbers in memory are the ones that count,
    // so a file that cannot be written loses nothing while the program runs.
    numbers_ = settings_.ports();
    assignment_ = assignPorts({}, numbers_, comOverridesFromEnvironment(), roots_.fallbackDir);
    timer_->setInterval(kPollIntervalMs);
    connect(timer_, &QTimer::timeout, this, &PortWatch::poll);
}

void PortWatch::follow(SerialLine& line, int port)
{
    line_ = &line;
    port_ = port;
    line.setDevice(device(port));
}

QString PortWatch::device(int port) const
{
    return port < 1 || port > kComPorts ? QString() : assignment_.com[std::size_t(port - 1)].device;
}

void PortWatch::start()
{
    refresh();
    timer_->start();
}

void PortWatch::refresh()
{
    fingerprint_ = portsFingerprint(roots_);
    apply(discoverPorts(roots_, roots_.systemPorts ? listSystemPorts() : std::vector<SystemPort> {}));
}

void PortWatch::poll()
{
    // Listing the system's ports opens every on-board UART, which toggles
    // its modem lines; only do that when the links or the ttys changed.
    if (portsFingerprint(roots_) == fingerprint_)
        return;
    refresh();
}

void PortWatch::apply(const std::vector<FoundPort>& found)
{
    PortAssignment next = assignPorts(found, numbers_, comOverridesFromEnvironment(), roots_.fallbackDir);
    if (next.numbers != numbers_) {
        const QString problem = settings_.savePorts(next.numbers);
        numbers_ = next.numbers;
        if (!problem.isEmpty() && !toldSaveProblem_) {
            toldSaveProblem_ = true;
            emit notice(tr("Port numbers cannot be saved (held until exit)"),
                        tr("The port numbers cannot be saved and hold only until the program ends: %1").arg(problem));
        }
    }
    QStringList untold;
    for (const QString& identity : std::as_const(next.unnumbered)) {
        if (!toldUnnumbered_.contains(identity)) {
            toldUnnumbered_.insert(identity);
            untold << identity;
        }
    }
    if (!untold.isEmpty())
        emit notice(tr("%n port(s) without a number: Com 1 to Com 4 are taken", nullptr, int(untold.size())),
                    tr("%1 has no number: Com 1 to Com 4 all belong to other ports "
                       "(edit or delete tarnwick.ini to number the ports anew)")
                        .arg(untold.join(QStringLiteral(", "))));
    if (next != assignment_) {
        assignment_ = std::move(next);
        pushDevices();
        emit changed();
    }
}

void PortWatch::pushDevices()
{
    if (!line_)
        return;
    const QString next = device(port_);
    if (next == line_->device())
        return;
    line_->setDevice(next);
    // The chosen number failed to open and now names another port (one just
    // plugged in took it): open that one as soon as it can be.
    if (!line_->isOpen() && line_->openFailure() != OpenFailure::None)
        line_->awaitDevice();
}

QString PortWatch::description(int port) const
{
    return port < 1 || port > kComPorts ? QString() : assignment_.com[std::size_t(port - 1)].description;
}

QString PortWatch::tooltip(int port) const
{
    if (port < 1 || port > kComPorts)
        return QString();
    const ComAssignment& com = assignment_.com[std::size_t(port - 1)];
    if (com.overridden)
        return tr("%1 (set by TARNWICK_COM%2)").arg(com.device).arg(port);
    if (com.identity.isEmpty())
        return com.device;
    if (com.current.isEmpty())
        return tr("%1 (not connected)").arg(com.device);
    QString text = com.description.isEmpty() ? com.device : QStringLiteral("%1 — %2").arg(com.description, com.device);
    if (com.current != com.device)
        text += QStringLiteral(" (%1)").arg(com.current);
    return text;
}

} // namespace tarnwick
