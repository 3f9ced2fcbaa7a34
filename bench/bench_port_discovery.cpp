// What looking for serial ports costs the window's thread: the two-second
// poll (the links' fingerprint) and the full discovery it runs when that
// changes (the system's list, which opens every on-board UART, plus the links).

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bench_util.h"
#include "serial/serial_ports.h"

namespace {

template <typename F> double medianMs(int rounds, F&& f)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = bench::Clock::now();
        f();
        ms.push_back(bench::msBetween(start, bench::Clock::now()));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void measure(const char* what, const tarnwick::SerialRoots& roots)
{
    std::size_t found = 0;
    const double poll = medianMs(200, [&] { (void)tarnwick::portsFingerprint(roots); });
    const double full = medianMs(20, [&] {
        found = tarnwick::discoverPorts(
                    roots, roots.systemPorts ? tarnwick::listSystemPorts() : std::vector<tarnwick::SystemPort> {})
                    .size();
    });
    std::printf("RESULT %s: %zu ports; poll %.3f ms, full discovery %.3f ms (medians)\n", what, found, poll, full);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    measure("this machine (/dev/serial and the system's list)",
            {QStringLiteral("/dev/serial/by-id"), QStringLiteral("/dev/serial/by-path"), true});

    // Sixteen adapters, each with a by-id and a by-path link.
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("by-id"));
    QDir(dir.path()).mkpath(QStringLiteral("by-path"));
    QDir(dir.path()).mkpath(QStringLiteral("dev"));
    for (int i = 0; i < 16; ++i) {
        const QString dev = dir.filePath(QStringLiteral("dev/ttyUSB%1").arg(i));
        QFile(dev).open(QIODevice::WriteOnly);
        QFile::link(dev, dir.filePath(QStringLiteral("by-id/usb-FTDI_FT232R_USB_UART_A%1-if00-port0").arg(i)));
        QFile::link(dev, dir.filePath(QStringLiteral("by-path/pci-0000:00:14.0-usb-0:%1:1.0-port0").arg(i)));
    }
    measure("16 adapters by link only",
            {dir.filePath(QStringLiteral("by-id")), dir.filePath(QStringLiteral("by-path")), false});
    return 0;
}
