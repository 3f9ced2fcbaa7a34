// Finding the serial ports through udev's links, and numbering them.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "serial/serial_ports.h"
#include "settings/settings_file.h"

using namespace tarnwick;

namespace {

// A folder standing in for /dev: devices are plain files under dev/, links
// under serial/by-id and serial/by-path. Names in the tables are relative to it.
struct DevTree {
    // Deletes the folder and its contents when the DevTree goes out of scope, so the links of one
    // row cannot turn up in the next.
    QTemporaryDir dir;

    // Joins names without looking at the disk, so it can also name a target that was not created,
    // as the dangling link row needs.
    QString path(const QString& relative) const { return dir.filePath(relative); }

    // Void because QVERIFY leaves the function with a plain return when its check fails; the same
    // holds for link().
    void device(const QString& name)
    {
        // mkpath also succeeds when the folder is already there, so a row with several devices can
        // call this once per device.
        QDir(dir.path()).mkpath(QStringLiteral("dev"));
        // Opening for writing creates the file, and an empty one is enough: a link needs something
        // that exists to point at, not a real tty.
        QFile file(path(QStringLiteral("dev/") + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // "by-id/name>dev/ttyUSB0"
    void link(const QString& line)
    {
        // For "by-id/x>dev/ttyUSB0" the link becomes serial/by-id/x and its target dev/ttyUSB0,
        // both made absolute below the temporary folder.
        const QStringList parts = line.split(u'>');
        const QString link = path(QStringLiteral("serial/") + parts.at(0));
        // QFile::link does not create folders. As they are made on demand, a row without by-path
        // links has no serial/by-path folder at all, and discovery has to cope with that.
        QDir().mkpath(QFileInfo(link).path());
        // The target comes first and the link's own name second. The target need not exist.
        QVERIFY(QFile::link(path(parts.at(1)), link));
    }
    SerialRoots roots(bool systemPorts) const
    {
        return {path(QStringLiteral("serial/by-id")), path(QStringLiteral("serial/by-path")), systemPorts};
    }
};

// "/dev/serial/by-id/usb-A|a|/dev/ttyUSB0": identity, adapter (a) or on-board (o), device.
std::vector<FoundPort> ports(const QStringList& lines)
{
    // The order of the fields differs from the order in the text: the device is the third part of
    // the line but the second field, and the description between it and the flag stays empty
    // because numbering is tested without one.
    std::vector<FoundPort> found;
    for (const QString& line : lines) {
        const QStringList p = line.split(u'|');
        found.push_back({p.at(0), p.at(2), QString(), p.at(1) == QLatin1String("a")});
    }
    return found;
}

// kA and kB differ in the serial number near the end, and kA sorts before kB as text. Rows that
// list kB first therefore show whether the order given, the name or the device decides.
const QString kA = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
const QString kB = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_B2-if00-port0");
const QString kC = QStringLiteral("/dev/serial/by-id/usb-Silicon_Labs_CP2102_C3-if00-port0");
// The same adapter model in two sockets, told apart by the socket number in the path.
const QString kSlot1 = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
const QString kSlot2 = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");

// The tail of an expected list whose remaining numbers fall back to the on-board names, Com n to
// ttyS(n-1). ttyS(2) gives /dev/ttyS2 and /dev/ttyS3, which fills up a list that already holds two
// ports.
QStringList ttyS(int from)
{
    QStringList out;
    for (int i = from; i < 4; ++i)
        out << QStringLiteral("/dev/ttyS%1").arg(i);
    return out;
}

} // namespace

// Lets the vector be a column of a test table and be fetched again by QFETCH. The macro
// specializes a template of Qt's and so has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<FoundPort>)

class TestSerialPorts : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a table with its test by the suffix _data and runs the test once per row, so
    // the two names have to change together.
    void discovery_data();
    void discovery();
    void assignment_data();
    void assignment();
};

void TestSerialPorts::discovery_data()
{
    // QFETCH finds a column by this name and checks its type, so a rename here needs the same
    // rename in discovery().
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QStringList>("system"); // "dev/ttyS0|description|serial"
    QTest::addColumn<bool>("systemPorts");
    QTest::addColumn<QStringList>("expected"); // "identity|device|description|a or o", sorted

    // Neither dev nor the serial folders exist in this row; that has to give an empty list.
    QTest::newRow("nothing") << QStringList {} << QStringList {} << QStringList {} << true << QStringList {};
    QTest::newRow("adapter with a serial number")
        << QStringList {"ttyUSB0"} << QStringList {"by-id/usb-FTDI_A1>dev/ttyUSB0", "by-path/usb-0:1>dev/ttyUSB0"}
        << QStringList {"dev/ttyUSB0|FT232R USB UART|A1"} << true
        << QStringList {"serial/by-id/usb-FTDI_A1|dev/ttyUSB0|FT232R USB UART|a"};
    // udev's list is the authority: a link is a port even when the system's
    // list leaves its target out.
    QTest::newRow("adapter the system does not list")
        << QStringList {"ttyACM0"} << QStringList {"by-id/usb-Arduino>dev/ttyACM0"} << QStringList {} << true
        << QStringList {"serial/by-id/usb-Arduino|dev/ttyACM0||a"};
    // The one by-id name points at whichever came last: by the socket instead.
    QTest::newRow("two identical adapters without serial numbers")
        << QStringList {"ttyUSB0", "ttyUSB1"}
        << QStringList {"by-id/usb-Prolific_USB-Serial_Controller-if00-port0>dev/ttyUSB1",
                        "by-path/usb-0:1>dev/ttyUSB0", "by-path/usb-0:2>dev/ttyUSB1"}
        << QStringList {"dev/ttyUSB0|USB-Serial Controller|", "dev/ttyUSB1|USB-Serial Controller|"} << true
        << QStringList {"serial/by-path/usb-0:1|dev/ttyUSB0|USB-Serial Controller|a",
                        "serial/by-path/usb-0:2|dev/ttyUSB1|USB-Serial Controller|a"};
    // Alone, an adapter without a serial number is still told by its by-id
    // name, so it keeps its number in any socket.
    QTest::newRow("lone adapter without a serial number")
        << QStringList {"ttyUSB0"}
        << QStringList {"by-id/usb-1a86_USB_Serial-if00-port0>dev/ttyUSB0", "by-path/usb-0:1>dev/ttyUSB0"}
        << QStringList {"dev/ttyUSB0|USB Serial|"} << true
        << QStringList {"serial/by-id/usb-1a86_USB_Serial-if00-port0|dev/ttyUSB0|USB Serial|a"};
    // The clash is settled per adapter: the pair goes by its sockets, while the one with a serial
    // number keeps its by-id name although it has a by-path link too.
    QTest::newRow("identical pair beside an adapter with a serial number")
        << QStringList {"ttyUSB0", "ttyUSB1", "ttyUSB2"}
        << QStringList {"by-id/usb-Prolific_USB-Serial_Controller-if00-port0>dev/ttyUSB1",
                        "by-path/usb-0:1>dev/ttyUSB0", "by-path/usb-0:2>dev/ttyUSB1", "by-id/usb-FTDI_A1>dev/ttyUSB2",
                        "by-path/usb-0:3>dev/ttyUSB2"}
        << QStringList {"dev/ttyUSB0|USB-Serial Controller|", "dev/ttyUSB1|USB-Serial Controller|",
                        "dev/ttyUSB2|FT232R USB UART|A1"}
        << true
        << QStringList {"serial/by-id/usb-FTDI_A1|dev/ttyUSB2|FT232R USB UART|a",
                        "serial/by-path/usb-0:1|dev/ttyUSB0|USB-Serial Controller|a",
                        "serial/by-path/usb-0:2|dev/ttyUSB1|USB-Serial Controller|a"};
    // Here the second adapter shows up through its by-path link alone. That has to be enough to
    // notice that the by-id name is shared, and the descriptions stay empty as no list supplies
    // them.
    QTest::newRow("two identical adapters the system does not list")
        << QStringList {"ttyUSB0", "ttyUSB1"}
        << QStringList {"by-id/usb-Prolific_USB-Serial_Controller-if00-port0>dev/ttyUSB0",
                        "by-path/usb-0:1>dev/ttyUSB0", "by-path/usb-0:2>dev/ttyUSB1"}
        << QStringList {} << true
        << QStringList {"serial/by-path/usb-0:1|dev/ttyUSB0||a", "serial/by-path/usb-0:2|dev/ttyUSB1||a"};
    // On-board ports have no link, so the device path itself is their identity. ttyUSB0 is both
    // linked and listed, yet is expected once.
    QTest::newRow("adapter and on-board ports")
        << QStringList {"ttyUSB0", "ttyS0", "ttyS1"} << QStringList {"by-id/usb-FTDI_A1>dev/ttyUSB0"}
        << QStringList {"dev/ttyS0||", "dev/ttyUSB0|FT232R USB UART|A1", "dev/ttyS1|16550A|"} << true
        << QStringList {"dev/ttyS0|dev/ttyS0||o", "dev/ttyS1|dev/ttyS1|16550A|o",
                        "serial/by-id/usb-FTDI_A1|dev/ttyUSB0|FT232R USB UART|a"};
    // The switch drops ttyS0 but not the use of the list: the adapter still gets its description
    // from it.
    QTest::newRow("the system's ports left out")
        << QStringList {"ttyUSB0", "ttyS0"} << QStringList {"by-id/usb-FTDI_A1>dev/ttyUSB0"}
        << QStringList {"dev/ttyS0||", "dev/ttyUSB0|FT232R USB UART|A1"} << false
        << QStringList {"serial/by-id/usb-FTDI_A1|dev/ttyUSB0|FT232R USB UART|a"};
    // udev removes links with their device; one left behind is no port.
    QTest::newRow("dangling link") << QStringList {"ttyUSB0"}
                                   << QStringList {"by-id/usb-gone>dev/ttyUSB7", "by-id/usb-FTDI_A1>dev/ttyUSB0"}
                                   << QStringList {} << true << QStringList {"serial/by-id/usb-FTDI_A1|dev/ttyUSB0||a"};
}

void TestSerialPorts::discovery()
{
    QFETCH(QStringList, devices);
    QFETCH(QStringList, links);
    QFETCH(QStringList, system);
    QFETCH(bool, systemPorts);
    QFETCH(QStringList, expected);

    DevTree tree;
    for (const QString& d : devices)
        tree.device(d);
    for (const QString& l : links)
        tree.link(l);
    std::vector<SystemPort> listed;
    // The paths are made absolute so that they can be matched with what the links point at. split
    // keeps empty parts, so "dev/ttyS0||" still yields the three that are read here.
    for (const QString& s : system) {
        const QStringList p = s.split(u'|');
        listed.push_back({tree.path(p.at(0)), p.at(1), p.at(2)});
    }

    QStringList seen;
    for (const FoundPort& port : discoverPorts(tree.roots(systemPorts), listed)) {
        // The temporary folder may itself be reached through a link, and then a resolved device
        // path starts differently from dir.path(). rel() strips the resolved root where it matches
        // and otherwise works from the unresolved one, so both forms end up as in the table.
        const QString root = QFileInfo(tree.dir.path()).canonicalFilePath() + u'/';
        auto rel = [&](QString p) {
            return p.startsWith(root) ? p.mid(root.size()) : QDir(tree.dir.path()).relativeFilePath(p);
        };
        seen << QStringList {rel(port.identity), rel(port.device), port.description, port.adapter ? "a" : "o"}.join(
            u'|');
    }
    // The order of discovery is not under test, so the expected lists have to be written in sorted
    // order: "dev/" before "serial/by-id" before "serial/by-path".
    seen.sort();
    QCOMPARE(seen, expected);
}

void TestSerialPorts::assignment_data()
{
    QTest::addColumn<std::vector<FoundPort>>("found");
    QTest::addColumn<QByteArray>("ini"); // tarnwick.ini as the program finds it; empty: none
    // One entry for each Com number, in order; an empty one overrides nothing.
    QTest::addColumn<QStringList>("overrides");
    QTest::addColumn<QStringList>("opens"); // what Com 1 to Com 4 open
    QTest::addColumn<QStringList>("unnumbered");

    // Four entries even when nothing is overridden, because assignment() reads one for each number
    // with at().
    const QStringList none {"", "", "", ""};
    const QString usb0 = QStringLiteral("/dev/ttyUSB0");

    QTest::newRow("first start, no port") << ports({}) << QByteArray() << none << ttyS(0) << QStringList {};
    QTest::newRow("first start, one adapter")
        << ports({kA + "|a|/dev/ttyUSB0"}) << QByteArray() << none << (QStringList {kA} + ttyS(1)) << QStringList {};
    // kB is found first, but kA sits on ttyUSB0 and so is expected as Com 1.
    QTest::newRow("first start, two adapters in the order of their devices")
        << ports({kB + "|a|/dev/ttyUSB1", kA + "|a|/dev/ttyUSB0"}) << QByteArray() << none
        << (QStringList {kA, kB} + ttyS(2)) << QStringList {};
    // The adapters are expected as ttyACM0, ttyUSB2, ttyUSB10, so the number in the name counts as
    // a number: as plain text ttyUSB10 would come before ttyUSB2. One place is left for ttyS0, and
    // ttyS1 goes without.
    QTest::newRow("first start, five ports: adapters first, the fifth without a number")
        << ports({"/dev/ttyS0|o|/dev/ttyS0", kA + "|a|/dev/ttyUSB10", "/dev/ttyS1|o|/dev/ttyS1", kB + "|a|/dev/ttyUSB2",
                  kC + "|a|/dev/ttyACM0"})
        << QByteArray() << none << QStringList {kC, kB, kA, "/dev/ttyS0"} << QStringList {"/dev/ttyS1"};
    QTest::newRow("on-board port alone keeps today's Com 1")
        << ports({"/dev/ttyS0|o|/dev/ttyS0"}) << QByteArray() << none << ttyS(0) << QStringList {};
    // The adapter is back as ttyUSB3, and another one has its old ttyUSB0.
    QTest::newRow("replug under a new ttyUSB number")
        << ports({kB + "|a|/dev/ttyUSB0", kA + "|a|/dev/ttyUSB3"}) << QByteArray("[ports]\ncom1=" + kA.toUtf8() + "\n")
        << none << (QStringList {kA, kB} + ttyS(2)) << QStringList {};
    // The saved numbers run against the order of the devices: the socket on ttyUSB1 is Com 1 and
    // the one on ttyUSB0 is Com 3. Com 2 and Com 4 keep their defaults.
    QTest::newRow("two identical adapters keep their sockets' numbers")
        << ports({kSlot1 + "|a|/dev/ttyUSB0", kSlot2 + "|a|/dev/ttyUSB1"})
        << QByteArray("[ports]\ncom1=" + kSlot2.toUtf8() + "\ncom3=" + kSlot1.toUtf8() + "\n") << none
        << QStringList {kSlot2, "/dev/ttyS1", kSlot1, "/dev/ttyS3"} << QStringList {};
    // The adapter loses Com 1 to the override, but it neither moves on to Com 2 nor is reported as
    // unnumbered.
    QTest::newRow("environment wins") << ports({kA + "|a|/dev/ttyUSB0"}) << QByteArray()
                                      << QStringList {"/dev/pts/7", "", "", "/dev/pts/9"}
                                      << QStringList {"/dev/pts/7", "/dev/ttyS1", "/dev/ttyS2", "/dev/pts/9"}
                                      << QStringList {};
    // kA still holds Com 1 while it is unplugged, so the new adapter gets Com 2, the first free
    // number.
    QTest::newRow("saved port absent keeps its number")
        << ports({kB + "|a|" + usb0}) << QByteArray("[ports]\ncom1=" + kA.toUtf8() + "\n") << none
        << (QStringList {kA, kB} + ttyS(2)) << QStringList {};
    QTest::newRow("all four saved and absent: a new port gets none")
        << ports({kC + "|a|" + usb0}) << QByteArray("[ports]\ncom1=/dev/a\ncom2=/dev/b\ncom3=/dev/c\ncom4=/dev/d\n")
        << none << QStringList {"/dev/a", "/dev/b", "/dev/c", "/dev/d"} << QStringList {kC};
    // Garbage lines, a value that is no path and a repeated port: what can be
    // read is used, the rest is free.
    QTest::newRow("corrupt ini") << ports({kB + "|a|/dev/ttyUSB1", kA + "|a|/dev/ttyUSB0"})
                                 << QByteArray("[ports]\ncom1=" + kA.toUtf8()
                                               + "\n\x01\x02 garbage without an equals sign\ncom2=ttyUSB9\ncom3= "
                                               + kA.toUtf8() + " \n=\n[")
                                 << none << (QStringList {kA, kB} + ttyS(2)) << QStringList {};
}

void TestSerialPorts::assignment()
{
    QFETCH(std::vector<FoundPort>, found);
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, overrides);
    QFETCH(QStringList, opens);
    QFETCH(QStringList, unnumbered);

    QTemporaryDir dir;
    const SettingsFile file(SettingsFile::pathIn(dir.path()));
    // An empty column leaves the file out altogether, so these rows also cover reading settings
    // that do not exist.
    if (!ini.isEmpty()) {
        QFile raw(file.path());
        QVERIFY(raw.open(QIODevice::WriteOnly));
        raw.write(ini);
    }
    // Index 0 is Com 1, as in the overrides column and in the result.
    std::array<QString, kComPorts> env;
    for (int i = 0; i < kComPorts; ++i)
        env[std::size_t(i)] = overrides.at(i);

    const PortAssignment result = assignPorts(found, file.ports(), env);
    QStringList seen;
    for (const ComAssignment& com : result.com)
        seen << com.device;
    QCOMPARE(seen, opens);
    QCOMPARE(result.unnumbered, unnumbered);

    // A present port is shown with the device it is now.
    for (const ComAssignment& com : result.com) {
        // Looks the port up by identity, since the device name may have changed since the number
        // was saved. For an absent port the current device has to be empty, even though the number
        // is kept.
        const auto it
            = std::find_if(found.begin(), found.end(), [&](const FoundPort& p) { return p.identity == com.identity; });
        QCOMPARE(com.current, it == found.end() ? QString() : it->device);
    }
    // The numbers kept are stable: the same ports again change nothing.
    QCOMPARE(assignPorts(found, result.numbers, env), result);
}

// The class is declared in this .cpp, so the moc output has to be included below it for Q_OBJECT
// to link.
QTEST_MAIN(TestSerialPorts)
#include "test_serial_ports.moc"
