/*
 * Gathers serial ports from two folders of udev links and from the system's own list, and spreads
 * them over the four "Com N" numbers. SerialRoots says where to look, discoverPorts merges links
 * and system ports by the device they resolve to, and assignPorts matches the result against saved
 * identities and overrides. The numbers it returns have the type it takes as `saved`, so one run's
 * result can be fed to the next and ports keep their numbers. portsFingerprint reads the same
 * folders through the same helper, so that its string follows the links discoverPorts works from.
 * No state is kept between calls.
 */
#include "serial/serial_ports.h"

#include <algorithm>
#include <map>

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace tarnwick {

namespace {

const QString kSysTty = QStringLiteral("/sys/class/tty");

// The links in one root, as (link path, canonical target); dangling links
// are left out, as udev removes them with the device.
std::vector<std::pair<QString, QString>> linksIn(const QString& root)
{
    std::vector<std::pair<QString, QString>> links;
    if (root.isEmpty())
        return links;
    const QDir dir(root);
    // Sorting by name makes the order repeatable: discoverPorts takes the first link of a device,
    // and the fingerprint must not change while the folder stays the same.
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString target = entry.canonicalFilePath();
        if (!target.isEmpty() && !entry.isDir())
            links.emplace_back(entry.absoluteFilePath(), target);
    }
    return links;
}

QString canonicalOr(const QString& path)
{
    // A path that does not resolve stands for itself, so it still works as a key to look up or
    // compare.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// ttyUSB2 before ttyUSB10.
bool naturalLess(const QString& a, const QString& b)
{
    // Cuts off the trailing digits: "/dev/ttyUSB10" becomes "/dev/ttyUSB" and "10". A name without
    // them gets an empty second part.
    auto split = [](const QString& s) {
        qsizetype digits = s.size();
        while (digits > 0 && s.at(digits - 1).isDigit())
            --digits;
        return std::pair(s.left(digits), s.mid(digits));
    };
    const auto [pa, na] = split(a);
    const auto [pb, nb] = split(b);
    if (pa != pb)
        return pa < pb;
    // Without leading zeros the longer run of digits is the larger number, so "2" comes before
    // "10" with no conversion that could overflow. Runs of equal length sort as text in numeric
    // order.
    if (na.size() != nb.size())
        return na.size() < nb.size();
    return na < nb;
}

bool isAbsolutePath(const QString& s) { return s.startsWith(u'/'); }

} // namespace

SerialRoots SerialRoots::fromEnvironment()
{
    // An empty variable counts as an unset one.
    const QString stand = qEnvironmentVariable("TARNWICK_SERIAL_DIR");
    if (!stand.isEmpty())
        return {QDir(stand).filePath(QStringLiteral("by-id")), QDir(stand).filePath(QStringLiteral("by-path")), false,
                stand};
    return {QStringLiteral("/dev/serial/by-id"), QStringLiteral("/dev/serial/by-path"), true, QStringLiteral("/dev")};
}

std::vector<SystemPort> listSystemPorts()
{
    std::vector<SystemPort> ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    // Trimming leaves a serial number made only of blanks empty, which discoverPorts takes as
    // having none.
    for (const QSerialPortInfo& info : infos)
        ports.push_back({info.systemLocation(), info.description().trimmed(), info.serialNumber().trimmed()});
    return ports;
}

std::vector<FoundPort> discoverPorts(const SerialRoots& roots, const std::vector<SystemPort>& system)
{
    struct Links {
        QStringList byId;
        QStringList byPath;
    };
    // Keyed by the resolved target, so that an adapter's by-id and by-path links meet in one
    // entry. An entry is only made when a link is added, so at least one of its two lists has an
    // element.
    std::map<QString, Links> byDevice; // canonical device -> its links
    for (const auto& [link, target] : linksIn(roots.byId))
        byDevice[target].byId << link;
    for (const auto& [link, target] : linksIn(roots.byPath))
        byDevice[target].byPath << link;

    // Resolved like the link targets, or the lookup below would miss. The pointers refer into
    // `system`; of two entries for one device the first stays.
    std::map<QString, const SystemPort*> listed;
    for (const SystemPort& port : system)
        listed.emplace(canonicalOr(port.device), &port);

    // Identical adapters without a serial number share one by-id name, and
    // udev points it at whichever came last; the other is left with only its
    // by-path link. While that is so, such a by-id name tells neither apart;
    // one with a serial number of its own is never in that position.
    const bool someLackById
        = std::any_of(byDevice.begin(), byDevice.end(), [](const auto& d) { return d.second.byId.isEmpty(); });

    std::vector<FoundPort> found;
    for (const auto& [device, links] : byDevice) {
        const auto it = listed.find(device);
        const SystemPort* sys = it == listed.end() ? nullptr : it->second;
        const bool hasSerial = sys && !sys->serialNumber.isEmpty();
        // Take two identical adapters without serial numbers: the shared by-id link points to
        // ttyUSB1, and ttyUSB0 has just a by-path link. someLackById is then true, so ttyUSB1 goes
        // by its by-path link too, and the shared name identifies neither.
        const bool byIdUnique = links.byId.size() == 1 && (hasSerial || !someLackById);
        FoundPort port;
        // Without a by-path link the by-id list cannot be empty, so first() has something to
        // return even when the name is not unique.
        if (byIdUnique || links.byPath.isEmpty())
            port.identity = links.byId.first();
        else
            port.identity = links.byPath.first();
        port.device = device;
        port.description = sys ? sys->description : QString();
        port.adapter = true;
        found.push_back(port);
    }
    if (roots.systemPorts) {
        for (const SystemPort& port : system) {
            const QString device = canonicalOr(port.device);
            if (byDevice.count(device))
                continue;
            // With no link to go by, the path the system lists is the identity.
            found.push_back({port.device, device, port.description, false});
        }
    }
    return found;
}

QString portsFingerprint(const SerialRoots& roots)
{
    QString print;
    for (const QString& root : {roots.byId, roots.byPath}) {
        for (const auto& [link, target] : linksIn(root))
            print += link + u'>' + target + u'\n';
        // Closes each root's part, so a link that moves from one root to the other changes the
        // string.
        print += u'|';
    }
    if (roots.systemPorts)
        print += QDir(kSysTty).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name).join(u' ');
    return print;
}

std::array<QString, kComPorts> comOverridesFromEnvironment()
{
    std::array<QString, kComPorts> overrides;
    for (int i = 0; i < kComPorts; ++i)
        overrides[std::size_t(i)] = qEnvironmentVariable("TARNWICK_COM" + QByteArray::number(i + 1));
    return overrides;
}

PortAssignment assignPorts(const std::vector<FoundPort>& found, const PortSettings& saved,
                           const std::array<QString, kComPorts>& overrides, const QString& fallbackDir)
{
    PortAssignment result;
    // Saved numbers go in before any port found now, so a newcomer cannot take the number of an
    // absent adapter. A rejected value leaves its slot empty, and thus free: "/a", "/a", "x" keeps
    // only number 1.
    for (std::size_t i = 0; i < result.numbers.com.size(); ++i) {
        const QString& identity = saved.com[i];
        const auto begin = result.numbers.com.begin();
        if (isAbsolutePath(identity) && std::find(begin, begin + qsizetype(i), identity) == begin + qsizetype(i))
            result.numbers.com[i] = identity;
    }

    std::vector<const FoundPort*> newcomers;
    for (const FoundPort& port : found) {
        const auto& numbers = result.numbers.com;
        if (std::find(numbers.begin(), numbers.end(), port.identity) == numbers.end())
            newcomers.push_back(&port);
    }
    // Settles who gets the lower numbers: ttyUSB2, then ttyUSB10, then an on-board ttyS0.
    std::stable_sort(newcomers.begin(), newcomers.end(), [](const FoundPort* a, const FoundPort* b) {
        if (a->adapter != b->adapter)
            return a->adapter;
        if (a->device != b->device)
            return naturalLess(a->device, b->device);
        return a->identity < b->identity;
    });
    for (const FoundPort* port : newcomers) {
        auto& numbers = result.numbers.com;
        // An empty identity marks a free number. If an absent adapter holds number 2 and the rest
        // are free, two newcomers get 1 and 3.
        const auto freeSlot = std::find(numbers.begin(), numbers.end(), QString());
        if (freeSlot == numbers.end())
            result.unnumbered << port->identity;
        else
            *freeSlot = port->identity;
    }

    for (std::size_t i = 0; i < result.com.size(); ++i) {
        ComAssignment& com = result.com[i];
        com.identity = result.numbers.com[i];
        const auto present = std::find_if(found.begin(), found.end(), [&](const FoundPort& p) {
            return !com.identity.isEmpty() && p.identity == com.identity;
        });
        if (present != found.end()) {
            com.current = present->device;
            com.description = present->description;
        }
        // An override changes only the device to open. The identity and the saved numbers stay as
        // they are, so the old numbering is back once the variable is gone.
        if (!overrides[i].isEmpty()) {
            com.device = overrides[i];
            com.overridden = true;
        } else if (!com.identity.isEmpty()) {
            // The identity is opened rather than the kernel's current name, which may differ after
            // a replug.
            com.device = com.identity;
        } else {
            // The index counts from zero, so Com 1 falls back to ttyS0. The identity stays empty,
            // which keeps the number free for a later port.
            com.device = QDir(fallbackDir).filePath(QStringLiteral("ttyS%1").arg(i));
        }
    }
    return result;
}

} // namespace tarnwick
