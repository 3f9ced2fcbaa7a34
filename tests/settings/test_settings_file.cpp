// tarnwick.ini is the engineer's file: read as written, and of it the
// program rewrites only the lines of com1 to com4 in [ports].

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "immutable_flag.h"
#include "settings/settings_file.h"

using namespace tarnwick;

// Each test writes exact bytes to an ini in a temporary folder of its own, runs SettingsFile on
// it, and compares the values it returns or the bytes left on disk. For the table-driven tests, a
// _data method declares columns and rows, and the method of the same name runs once per row and
// fetches them by column name. Several tests build the SettingsFile before the file is written, so
// they rely on the constructor not having read it. The two metatype declarations let PortSettings
// and ReadingSettings pass through those tables as QVariant.
Q_DECLARE_METATYPE(tarnwick::ReadingSettings)

Q_DECLARE_METATYPE(tarnwick::PortSettings)

namespace {

// True only when the whole array went out: write() gives the count it took, or -1, and flush()
// brings up an error that the destructor's close would swallow. The file is opened without the
// Text flag, so "\r\n" and a byte order mark reach the disk unchanged.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

// A file that cannot be opened gives a marker instead of an empty array, so a comparison fails
// visibly and is not mistaken for an empty file.
QByteArray readBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Fills com from the first port up and leaves the rest empty. An empty string skips a port:
// portsOf({"", "/dev/ttyS1"}) sets com2 alone. The list must not be longer than com, as the index
// is not checked.
PortSettings portsOf(std::initializer_list<const char*> com)
{
    PortSettings ports;
    std::size_t i = 0;
    for (const char* name : com)
        ports.com[i++] = QString::fromUtf8(name);
    return ports;
}

// The setting a value is read as, by its name in the file.
QString setting(const SettingsFile& file, const QString& name)
{
    if (name == QLatin1String("conninfo"))
        return file.central().conninfo;
    if (name == QLatin1String("station"))
        return file.central().station;
    if (name == QLatin1String("language"))
        return file.ui().language;
    // What is left must be a port name ending in a digit from 1 to 4: "com1" gives 1, so index 0.
    // A new name in the table needs a branch above, or it ends up here with an index that means
    // nothing.
    return file.ports().com[std::size_t(name.back().digitValue() - 1)];
}

// An engineer's file with everything the program does not manage.
const QByteArray kEngineersFile = "; Station 4 of line 2, set up by J. Doe\n"
                                  "\n"
                                  "[central]\n"
                                  "# primary first, standby second\n"
                                  "conninfo=host=db1.line.example,db2.line.example port=5432,5432 "
                                  "target_session_attrs=read-write\n"
                                  "station = press 4; line 2, \"A\"\n"
                                  "\n"
                                  "[ports]\n"
                                  "  ; the instrument's adapter\n"
                                  "com1 = /dev/serial/by-id/usb-FTDI_A1-if00-port0\n"
                                  "com2=/dev/ttyS1\n"
                                  "future_key=kept\n"
                                  "\n"
                                  "; what a newer version may add\n"
                                  "[line]\n"
                                  "neighbours=press 3, press 5\n"
                                  "[ui]\n"
                                  "language=zh\n";

} // namespace

// QTest finds the tests through the meta-object and runs the private slots in the order declared,
// taking those that end in _data as tables. The class has no fields: what a test needs it keeps in
// locals, so no test depends on an earlier one.
class TestSettingsFile : public QObject {
    Q_OBJECT
private slots:
    void valuesAreReadAsWritten_data();
    void valuesAreReadAsWritten();
    void savePortsTouchesOnlyTheirLines_data();
    void savePortsTouchesOnlyTheirLines();
    void editMadeSinceTheStartIsKept();
    void unreadableLinesAreSaidWithTheirNumbers_data();
    void unreadableLinesAreSaidWithTheirNumbers();
    void linkIsFollowedAndModeKept_data();
    void linkIsFollowedAndModeKept();
    void folderOrFileTheUserMayNotWrite_data();
    void folderOrFileTheUserMayNotWrite();
    void missingFileReadsAsUnset();
    void damagedFileKeepsWhatCanBeRead();
    void damagedFileIsPatchedNotRewritten();
    void oversizedFileIsNeitherReadNorWritten_data();
    void oversizedFileIsNeitherReadNorWritten();
    void unwritablePlacesSayWhy_data();
    void unwritablePlacesSayWhy();
    void roundTripsEverySection();
    void readingsAreReadAndNeverWritten_data();
    void readingsAreReadAndNeverWritten();
    void savingOneSectionKeepsTheOthers();
};

// Many rows hold characters that ini readers such as QSettings give a meaning of their own, like
// commas, semicolons, backslashes and quotes. Here the value is the plain text after the first
// "=", less the blanks around it and at most one pair of quotes.
void TestSettingsFile::valuesAreReadAsWritten_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");

    // The row's line comes to 14 + 300 + 12 = 326 bytes, and the value must come back uncut.
    const QByteArray longHost(300, 'h');
    QTest::newRow("libpq host list")
        << QByteArray("[central]\nconninfo=host=db1.line.example,db2.line.example "
                      "port=5432,5432 target_session_attrs=read-write\n")
        << "conninfo"
        << "host=db1.line.example,db2.line.example port=5432,5432 target_session_attrs=read-write";
    // The blanks around the "=" and the one before the line end are dropped, while the later "="
    // signs stay in the value.
    QTest::newRow("URI with a host list")
        << QByteArray("[central]\nconninfo = postgresql://db1:5432,db2:5432/line?"
                      "target_session_attrs=read-write&sslmode=verify-full \n")
        << "conninfo"
        << "postgresql://db1:5432,db2:5432/line?target_session_attrs=read-write&sslmode=verify-full";
    QTest::newRow("quoted libpq values") << QByteArray("[central]\nconninfo=host=db1 options='-c search_path=line'\n")
                                         << "conninfo"
                                         << "host=db1 options='-c search_path=line'";
    QTest::newRow("line longer than 199 bytes")
        << QByteArray("[central]\nconninfo=host=" + longHost + " dbname=line\n") << "conninfo"
        << QString::fromLatin1("host=" + longHost + " dbname=line");
    QTest::newRow("semicolon") << QByteArray("[central]\nstation=semi;colon\n") << "station"
                               << "semi;colon";
    // A semicolon starts a comment only at the start of a line, so even after a blank it belongs
    // to the value.
    QTest::newRow("semicolon after a blank") << QByteArray("[central]\nstation=press-04 ; line 2\n") << "station"
                                             << "press-04 ; line 2";
    QTest::newRow("comma") << QByteArray("[central]\nstation=a, b\n") << "station"
                           << "a, b";
    // The file holds a backslash followed by the letter n, then the real line end. Both characters
    // must come back as they are, not as a line break.
    QTest::newRow("backslash") << QByteArray("[central]\nstation=back\\slash\\n\n") << "station"
                               << "back\\slash\\n";
    QTest::newRow("quotes inside") << QByteArray("[central]\nstation=say \"hi\"\n") << "station"
                                   << "say \"hi\"";
    // Just the outer pair comes off, so ""quoted"" gives "quoted" with its inner quotes. Saving
    // relies on this to write a name that has quotes itself.
    QTest::newRow("one pair of quotes around") << QByteArray("[central]\nstation=\"\"quoted\"\"\n") << "station"
                                               << "\"quoted\"";
    // Blanks outside the quotes are trimmed first, then the pair comes off, and the blanks inside
    // it survive.
    QTest::newRow("quotes keep blanks") << QByteArray("[central]\nstation=\t\" padded \"  \n") << "station"
                                        << " padded ";
    // A quote without a partner at the other end is part of the value.
    QTest::newRow("one quote alone") << QByteArray("[central]\nstation=\"press 4\n") << "station"
                                     << "\"press 4";
    // The line is split at its first "=": the name is station and the rest, "=x=y", is the value.
    QTest::newRow("equals signs after the first") << QByteArray("[central]\nstation==x=y\n") << "station"
                                                  << "=x=y";
    QTest::newRow("UTF-8") << QByteArray("[central]\nstation=压机-04\n") << "station"
                           << "压机-04";
    // The first one wins even when the section itself comes twice. Saving must keep to the same
    // rule, or it would rewrite a line that is not the one read.
    QTest::newRow("first of duplicates") << QByteArray(
        "[central]\nstation=first\nstation=second\n[central]\nstation=third\n")
                                         << "station"
                                         << "first";
    QTest::newRow("names in any case") << QByteArray("[Central]\nStation=mixed\n") << "station"
                                       << "mixed";
    QTest::newRow("comments are no settings")
        << QByteArray("[central]\n;station=a\n  # station=b\nstation=c\n") << "station"
        << "c";
    // The mark has to come off before the header is matched, or [ui] would not be recognised. The
    // "\r" must not end up in the value, and the language is put in lower case, EN to en.
    QTest::newRow("CRLF and a byte order mark") << QByteArray("\xEF\xBB\xBF[ui]\r\nlanguage=EN\r\n") << "language"
                                                << "en";
    QTest::newRow("no final line end") << QByteArray("[ui]\nlanguage=zh") << "language"
                                       << "zh";
    // A key before any header belongs to no section, even if a section that knows the name
    // follows.
    QTest::newRow("no key above the first section") << QByteArray("language=zh\n[ui]\n") << "language"
                                                    << "";
    // A header without its "]" ends [ui] but opens nothing, so the com1 below it belongs to no
    // section and stays unset.
    QTest::newRow("none below a broken section") << QByteArray("[ui]\nlanguage=en\n[ports\ncom1=/dev/ttyS3\n") << "com1"
                                                 << "";
    QTest::newRow("ports") << kEngineersFile << "com1"
                           << "/dev/serial/by-id/usb-FTDI_A1-if00-port0";
    // The value ends in a quote but does not start with one, so nothing is taken off.
    QTest::newRow("station among the rest") << kEngineersFile << "station"
                                            << "press 4; line 2, \"A\"";
    // What an older version made of a host list: taken as it stands, and
    // refused by libpq, which says why.
    QTest::newRow("line an older version rewrote")
        << QByteArray("[central]\nconninfo=\"host=db1.line.example\", \"db2.line.example port=5432\", \"5432 "
                      "target_session_attrs=read-write\"\n")
        << "conninfo"
        << "host=db1.line.example\", \"db2.line.example port=5432\", \"5432 target_session_attrs=read-write";
}

void TestSettingsFile::valuesAreReadAsWritten()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, name);
    QFETCH(QString, value);
    QTemporaryDir dir;
    const SettingsFile file(SettingsFile::pathIn(dir.path()));
    QVERIFY(writeBytes(file.path(), text));
    QCOMPARE(setting(file, name), value);
}

// The after column is the whole file, byte for byte, so the rows fix where a line goes as well as
// what it says.
void TestSettingsFile::savePortsTouchesOnlyTheirLines_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<PortSettings>("ports");
    QTest::addColumn<QByteArray>("after");

    const QByteArray usb = "/dev/serial/by-id/usb-FTDI_A1-if00-port0";
    QByteArray changed = kEngineersFile;
    // The rows on this file pass usb again for com1 because savePorts takes all the ports at once:
    // one left empty counts as cleared and would lose its line.
    changed.replace("com2=/dev/ttyS1\n", "com2=/dev/ttyUSB5\n");
    QTest::newRow("a number changed") << kEngineersFile << portsOf({usb, "/dev/ttyUSB5"}) << changed;
    QByteArray added = kEngineersFile;
    // future_key is the last key of [ports]. The new line goes right after it, above the blank
    // line and the comment that lead to the next section. The empty com3 gets no line.
    added.replace("future_key=kept\n", "future_key=kept\ncom4=/dev/ttyS3\n");
    QTest::newRow("new key after the last of its section")
        << kEngineersFile << portsOf({usb, "/dev/ttyS1", "", "/dev/ttyS3"}) << added;
    QByteArray cleared = kEngineersFile;
    // The whole line goes, and no "com2=" with an empty value stays behind.
    cleared.replace("com2=/dev/ttyS1\n", "");
    QTest::newRow("a cleared number loses its line") << kEngineersFile << portsOf({usb}) << cleared;
    QTest::newRow("same numbers, same bytes") << kEngineersFile << portsOf({usb, "/dev/ttyS1"}) << kEngineersFile;
    // An empty before means that the test writes no file, so the save has to create it. A section
    // that starts the file gets no blank line above it.
    QTest::newRow("no file") << QByteArray() << portsOf({"/dev/ttyS0"}) << QByteArray("[ports]\ncom1=/dev/ttyS0\n");
    // An added section is set off from the text before it by one blank line.
    QTest::newRow("section added at the end") << QByteArray("[ui]\nlanguage=en\n; end\n") << portsOf({"", "/dev/ttyS0"})
                                              << QByteArray("[ui]\nlanguage=en\n; end\n\n[ports]\ncom2=/dev/ttyS0\n");
    // Without a key to follow, the new line goes right below the header, and the blank line stays
    // between the sections.
    QTest::newRow("empty section takes the key after its header")
        << QByteArray("[ports]\n\n[ui]\nlanguage=en\n") << portsOf({"/dev/ttyS0"})
        << QByteArray("[ports]\ncom1=/dev/ttyS0\n\n[ui]\nlanguage=en\n");
    // The new line takes the "\r\n" the file already uses, and the mark stays in front.
    QTest::newRow("CRLF and a byte order mark")
        << QByteArray("\xEF\xBB\xBF; ports\r\n[ports]\r\ncom1=/dev/ttyS0\r\n") << portsOf({"/dev/ttyS0", "/dev/ttyS1"})
        << QByteArray("\xEF\xBB\xBF; ports\r\n[ports]\r\ncom1=/dev/ttyS0\r\ncom2=/dev/ttyS1\r\n");
    // The file still ends without a line end: com1, no longer last, gains one, and com2 has none.
    QTest::newRow("no final line end, key added")
        << QByteArray("[ports]\ncom1=/dev/ttyS0") << portsOf({"/dev/ttyS0", "/dev/ttyS1"})
        << QByteArray("[ports]\ncom1=/dev/ttyS0\ncom2=/dev/ttyS1");
    // Removing the last line also takes the line end before it, so the file again ends without
    // one.
    QTest::newRow("no final line end, last line cleared")
        << QByteArray("[ports]\ncom1=/dev/ttyS0\ncom2=/dev/ttyS1") << portsOf({"/dev/ttyS0"})
        << QByteArray("[ports]\ncom1=/dev/ttyS0");
    QTest::newRow("no final line end, section added") << QByteArray("[ui]\nlanguage=en") << portsOf({"/dev/ttyS0"})
                                                      << QByteArray("[ui]\nlanguage=en\n\n[ports]\ncom1=/dev/ttyS0");
    // Reading takes the first com1, so rewriting that one is enough, and the second stays as it
    // was.
    QTest::newRow("the first of duplicates is rewritten")
        << QByteArray("[ports]\ncom1=/dev/ttyS0\ncom1=/dev/ttyS7\n") << portsOf({"/dev/ttyS2"})
        << QByteArray("[ports]\ncom1=/dev/ttyS2\ncom1=/dev/ttyS7\n");
    // If only the first com1 went, /dev/ttyS7 would become the first, and the cleared port would
    // come back at the next read. So both go, and the comment between them stays.
    QTest::newRow("clearing leaves no duplicate to take over")
        << QByteArray("[ports]\ncom1=/dev/ttyS0\n; old\ncom1=/dev/ttyS7\ncom2=/dev/ttyS1\n")
        << portsOf({"", "/dev/ttyS1"}) << QByteArray("[ports]\n; old\ncom2=/dev/ttyS1\n");
    // All that stands before the value is kept: the tab, the name's capitals and the blanks around
    // the "=". The old value goes with its quotes and the blanks after it.
    QTest::newRow("name and blanks of the line kept")
        << QByteArray("[Ports]\n\tCOM1 =  \"/dev/ttyS0\"   \n") << portsOf({"/dev/ttyUSB0"})
        << QByteArray("[Ports]\n\tCOM1 =  /dev/ttyUSB0\n");
    // The broken header ends [ports], so the com2 below it is not the port's line and is left
    // alone. The new com2 goes after com1, above the broken header.
    QTest::newRow("lines that cannot be read stay")
        << QByteArray("[ports]\n\x01\x02 garbage\ncom1=/dev/ttyS0\n[broken\ncom2=/dev/ttyS9\n")
        << portsOf({"/dev/ttyS0", "/dev/ttyS1"})
        << QByteArray("[ports]\n\x01\x02 garbage\ncom1=/dev/ttyS0\ncom2=/dev/ttyS1\n[broken\ncom2=/dev/ttyS9\n");
    // Reading trims outer blanks and takes off one pair of quotes, so a name that has either is
    // written inside an extra pair to survive it. The marks ; , = and # inside a name need none.
    QTest::newRow("names that need quotes")
        << QByteArray()
        << portsOf({" /dev/ttyS0", "\"/dev/ttyS1\"", "/dev/serial/by-path/pci-0:1;2,3=4 #5", "/dev/串口"})
        << QByteArray(
               "[ports]\ncom1=\" /dev/ttyS0\"\ncom2=\"\"/dev/ttyS1\"\"\ncom3=/dev/serial/by-path/pci-0:1;2,3=4 #5\n"
               "com4=/dev/串口\n");
}

void TestSettingsFile::savePortsTouchesOnlyTheirLines()
{
    QFETCH(QByteArray, before);
    QFETCH(PortSettings, ports);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    // The row without a file leaves the folder empty, so that file.central() below has to cope
    // with that too.
    if (!before.isEmpty())
        QVERIFY(writeBytes(file.path(), before));
    const CentralSettings central = file.central();

    // savePorts returns an empty string on success and otherwise the reason as text.
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(readBytes(file.path()), after);
    // What was written reads back as it was meant, and nothing else moved.
    QCOMPARE(file.ports(), ports);
    QCOMPARE(file.central(), central);
    // Written through a temporary file that is gone.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("tarnwick.ini")});
}

void TestSettingsFile::editMadeSinceTheStartIsKept()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QVERIFY(writeBytes(file.path(), "[ports]\ncom1=/dev/ttyS0\n"));
    // This copy is older than the edit below: it knows com1 and nothing of the new comment or
    // station.
    PortSettings ports = file.ports();
    // The engineer edits the file while the program runs.
    QVERIFY(writeBytes(file.path(), "[ports]\ncom1=/dev/ttyS0\n; checked on Monday\n[central]\nstation=press-04\n"));
    ports.com[1] = QStringLiteral("/dev/ttyUSB0");
    // The save has to start from the bytes now on disk and not from what was read before the edit,
    // or the comment and [central] would be lost. com2 goes after com1, the last key of [ports],
    // and so above the comment.
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(
        readBytes(file.path()),
        QByteArray("[ports]\ncom1=/dev/ttyS0\ncom2=/dev/ttyUSB0\n; checked on Monday\n[central]\nstation=press-04\n"));
}

void TestSettingsFile::unreadableLinesAreSaidWithTheirNumbers_data()
{
    // said holds pieces the message must contain. An empty list means there must be no message at
    // all.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<QString>("language"); // still read from the rest

    QTest::newRow("clean") << kEngineersFile << QStringList() << "zh";
    QTest::newRow("line without =") << QByteArray("[ports]\ncom1=/dev/ttyS0\ncom2 /dev/ttyS1\n[ui]\nlanguage=zh\n")
                                    << QStringList {"tarnwick.ini: line 3 is not used", "neither name=value"} << "zh";
    QTest::newRow("broken section header")
        << QByteArray("[ui]\nlanguage=zh\n\n[central\nstation=x\n")
        << QStringList {"tarnwick.ini: line 4 is no [section] header", "up to the next section"} << "zh";
    // "\r\n" counts as one line end and the mark adds no line: [ui] is 1, the note 2, language=en
    // 3 and the bare word 4.
    QTest::newRow("counted with CRLF and a byte order mark")
        << QByteArray("\xEF\xBB\xBF[ui]\r\n; note\r\nlanguage=en\r\nlanguage\r\n")
        << QStringList {"tarnwick.ini: line 4 is not used"} << "en";
    QTest::newRow("each line once, the first three by number")
        << QByteArray("a\nb\n[ui]\nlanguage=en\nc\nd\ne\n")
        << QStringList {"tarnwick.ini: line 1 is not used", "; line 2 is not used", "; line 5 is not used",
                        "; 2 more line"}
        << "en";
    // It has its "=": the server setting says what is wrong with it.
    QTest::newRow("line an older version rewrote")
        << QByteArray("[central]\nconninfo=\"host=db1\", \"db2 port=5432\"\n[ui]\nlanguage=zh\n") << QStringList()
        << "zh";
}

void TestSettingsFile::unreadableLinesAreSaidWithTheirNumbers()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, said);
    QFETCH(QString, language);
    QTemporaryDir dir;
    const SettingsFile file(SettingsFile::pathIn(dir.path()));
    QVERIFY(writeBytes(file.path(), text));
    const QString problem = file.readProblem();
    // The loop below checks nothing for an empty list, so the case without a message needs its own
    // comparison.
    if (said.isEmpty())
        QCOMPARE(problem, QString());
    for (const QString& words : said)
        QVERIFY2(problem.contains(words), qPrintable(problem));
    // Unusable lines must not keep the good ones from being read.
    QCOMPARE(file.ui().language, language);
}

void TestSettingsFile::linkIsFollowedAndModeKept_data()
{
    // links counts the symbolic links between tarnwick.ini and the real file. The modes are
    // unusual ones, so a file made anew with common default permissions would show.
    QTest::addColumn<int>("links");
    QTest::addColumn<int>("mode");
    QTest::newRow("the file itself") << 0 << 0640;
    QTest::newRow("a link") << 1 << 0604;
    QTest::newRow("a link to a link") << 2 << 0660;
}

void TestSettingsFile::linkIsFollowedAndModeKept()
{
    QFETCH(int, links);
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("program")) && QDir(dir.path()).mkpath(QStringLiteral("shared")));
    const QString ini = SettingsFile::pathIn(dir.filePath(QStringLiteral("program")));
    // Without a link, the ini is itself the real file. Otherwise the real one lies in another
    // folder under another name.
    const QString real = links == 0 ? ini : dir.filePath(QStringLiteral("shared/station-4.ini"));
    QVERIFY(writeBytes(real, "; shared\n[ports]\ncom1=/dev/ttyS0\n"));
    // The mode a file is created with is cut by the umask. chmod is not, so the starting mode is
    // exactly the row's.
    QCOMPARE(::chmod(QFile::encodeName(real).constData(), mode_t(mode)), 0);
    // Root saving the engineer's file leaves it the engineer's.
    const bool root = ::geteuid() == 0;
    // Only root can normally give a file away, so the owner is set, and checked at the end, just
    // when the test runs as root.
    if (root)
        QCOMPARE(::chown(QFile::encodeName(real).constData(), 65534, 65534), 0);
    // A relative target counts from the folder of the link, here program, and so leads up and over
    // to shared.
    if (links == 1)
        QVERIFY(QFile::link(QStringLiteral("../shared/station-4.ini"), ini));
    if (links == 2) {
        QVERIFY(QFile::link(QStringLiteral("station-4.ini"), dir.filePath(QStringLiteral("shared/current.ini"))));
        QVERIFY(QFile::link(QStringLiteral("../shared/current.ini"), ini));
    }

    SettingsFile file(ini);
    QCOMPARE(file.savePorts(portsOf({"/dev/ttyS0", "/dev/ttyS1"})), QString());
    // Read through the real path: a save that replaced the link with a plain file would leave the
    // old bytes here.
    QCOMPARE(readBytes(real), QByteArray("; shared\n[ports]\ncom1=/dev/ttyS0\ncom2=/dev/ttyS1\n"));
    QCOMPARE(QFileInfo(ini).isSymLink(), links > 0);
    struct stat st { };
    QCOMPARE(::stat(QFile::encodeName(real).constData(), &st), 0);
    // The mask takes the file type out of st_mode and leaves the permissions with the setuid,
    // setgid and sticky bits.
    QCOMPARE(int(st.st_mode & 07777), mode);
    if (root)
        QCOMPARE(int(st.st_uid), 65534);
}

void TestSettingsFile::folderOrFileTheUserMayNotWrite_data()
{
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<bool>("fileWritable");
    QTest::addColumn<bool>("immutableFolder");
    QTest::addColumn<bool>("saved");
    // No temporary file can be made in such a folder, but writing a file that is already there
    // needs only the file's own permission.
    QTest::newRow("read-only folder: written in place") << false << true << false << true;
    // Renaming a new file over this one would succeed, as that asks for permission on the folder
    // and not on the file. So the save has to look at the file's permission itself.
    QTest::newRow("read-only file: left alone") << true << false << false << false;
    // It refuses the temporary file with another reason than permission.
    QTest::newRow("immutable folder: written in place") << true << true << true << true;
}

void TestSettingsFile::folderOrFileTheUserMayNotWrite()
{
    QFETCH(bool, folderWritable);
    QFETCH(bool, fileWritable);
    QFETCH(bool, immutableFolder);
    QFETCH(bool, saved);
    // Root writes any folder and file: the save is tried as nobody, whose
    // folder and file these are (the real user too, which access() checks).
    // An immutable folder stops root too.
    const bool asNobody = ::geteuid() == 0 && !immutableFolder;
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkdir(program));
    const QString ini = SettingsFile::pathIn(program);
    const QByteArray before = "; station 4\n[ports]\ncom1=/dev/ttyS0\n";
    QVERIFY(writeBytes(ini, before));
    const QByteArray path = QFile::encodeName(program);
    // QTemporaryDir makes its folder for the owner alone. Nobody has to pass through it to reach
    // program.
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    QCOMPARE(::chmod(path.constData(), folderWritable ? 0755 : 0555), 0);
    QCOMPARE(::chmod(QFile::encodeName(ini).constData(), fileWritable ? 0644 : 0444), 0);
    // The owners are changed first, while the process is still root. The saved user id stays 0,
    // which is what lets the test become root again after the save.
    if (asNobody) {
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
        QCOMPARE(::chown(QFile::encodeName(ini).constData(), 65534, 65534), 0);
        QCOMPARE(::setresuid(65534, 65534, 0), 0);
    }
    // This comes after the changes of mode, which an immutable folder would refuse. In the
    // immutable rows asNobody is false, so skipping here leaves no changed user behind.
    if (immutableFolder && !test::setImmutableFlag(program, true))
        QSKIP("setting the immutable flag needs root and a file system that has it (ext4)");
    SettingsFile file(ini);
    // The result is only kept for now. A failed check returns from the test at once, and would
    // leave the process as nobody or the flag set, so both are undone before the save is judged.
    const QString problem = file.savePorts(portsOf({"/dev/ttyS0", "/dev/ttyUSB1"}));
    if (asNobody)
        QCOMPARE(::setresuid(0, 0, 0), 0);
    // The flag has to go before the chmod below, and before QTemporaryDir can delete the folder.
    if (immutableFolder)
        QVERIFY(test::setImmutableFlag(program, false));
    // An ordinary user cannot delete files from a folder without write permission, so it is given
    // back for the clean-up.
    QCOMPARE(::chmod(path.constData(), 0755), 0);

    if (saved) {
        QCOMPARE(problem, QString());
        QCOMPARE(readBytes(ini), QByteArray("; station 4\n[ports]\ncom1=/dev/ttyS0\ncom2=/dev/ttyUSB1\n"));
    } else {
        // A refused save names the file, and the file keeps its old bytes.
        QVERIFY2(problem.contains(QDir::toNativeSeparators(ini)), qPrintable(problem));
        QCOMPARE(readBytes(ini), before);
    }
    // Saved or refused, no temporary file may stay behind.
    QCOMPARE(QDir(program).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("tarnwick.ini")});
}

void TestSettingsFile::missingFileReadsAsUnset()
{
    QTemporaryDir dir;
    const SettingsFile file(SettingsFile::pathIn(dir.path()));
    QCOMPARE(file.ports(), PortSettings {});
    QCOMPARE(file.central(), CentralSettings {});
    QCOMPARE(file.ui(), UiSettings {});
    // A missing file counts as nothing set and is no problem to report.
    QCOMPARE(file.readProblem(), QString());
    // Reading must not create the file.
    QVERIFY(!QFile::exists(file.path()));
}

void TestSettingsFile::damagedFileKeepsWhatCanBeRead()
{
    QTemporaryDir dir;
    const QString path = SettingsFile::pathIn(dir.path());
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    // The damage is a line of control bytes, a header without its "]" and a name without "=".
    // Sound lines stand before and after it, so reading has to pick up again at the full [ui]
    // header.
    raw.write("[ports]\ncom2=/dev/ttyUSB7\n\x01\x02garbage without an equals sign\n[ui\nlanguage\n"
              "[ui]\nlanguage= EN \n");
    // write() may leave the bytes in QFile's buffer. Closing brings them to disk before
    // SettingsFile opens the same path.
    raw.close();

    const SettingsFile file(path);
    QCOMPARE(file.ports().com[1], QStringLiteral("/dev/ttyUSB7"));
    QCOMPARE(file.ports().com[0], QString());
    QCOMPARE(file.ui().language, QStringLiteral("en"));
}

void TestSettingsFile::damagedFileIsPatchedNotRewritten()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QVERIFY(writeBytes(file.path(), "[ports]\ncom2=/dev/ttyUSB7\n\x01\x02garbage without an equals sign\n"));

    // The ports are read first so that com2 goes back with the new com1. A fresh PortSettings
    // would clear it.
    PortSettings ports = file.ports();
    ports.com[0] = QStringLiteral("/dev/ttyUSB1");
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(file.ports(), ports);
    // The line is the engineer's to mend: kept, and still said.
    QCOMPARE(readBytes(file.path()),
             QByteArray("[ports]\ncom2=/dev/ttyUSB7\ncom1=/dev/ttyUSB1\n\x01\x02garbage without an equals sign\n"));
    QVERIFY2(file.readProblem().contains(QStringLiteral("line 4 is not used")), qPrintable(file.readProblem()));
}

void TestSettingsFile::oversizedFileIsNeitherReadNorWritten_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("read");
    // The limit itself still counts as readable: 1048576 bytes are read, 1048577 are not.
    QTest::newRow("1 MiB: read") << qint64(1024 * 1024) << true;
    QTest::newRow("a byte more: not read") << qint64(1024 * 1024 + 1) << false;
}

// No settings file is that large: the program does not spend its memory on
// one, the settings keep their defaults, and a file it did not read it does
// not write either.
void TestSettingsFile::oversizedFileIsNeitherReadNorWritten()
{
    QFETCH(qint64, size);
    QFETCH(bool, read);
    QTemporaryDir dir;
    const SettingsFile file(SettingsFile::pathIn(dir.path()));
    QByteArray text = "[ui]\nlanguage=zh\n[ports]\ncom1=/dev/ttyS0\n";
    // One comment line fills the file up without adding a setting. The 2 stands for its ";" and
    // line end: with 41 bytes of text before it, 1 MiB takes 1048533 letters.
    text += ';' + QByteArray(size - text.size() - 2, 'y') + '\n';
    QCOMPARE(text.size(), size);
    QVERIFY(writeBytes(file.path(), text));

    QCOMPARE(file.ui().language, read ? QStringLiteral("zh") : QString());
    QCOMPARE(file.ports(), read ? portsOf({"/dev/ttyS0"}) : PortSettings {});
    const QString problem = file.readProblem();
    if (read) {
        QCOMPARE(problem, QString());
    } else {
        // The message has to name the file, give the reason, and say that defaults are in use.
        QVERIFY2(problem.startsWith(QDir::toNativeSeparators(file.path())), qPrintable(problem));
        QVERIFY2(problem.contains(QStringLiteral("larger than 1 MiB")), qPrintable(problem));
        QVERIFY2(problem.contains(QStringLiteral("default")), qPrintable(problem));
    }

    // A fresh object that has read nothing yet: savePorts must find the size out by itself.
    SettingsFile writer(file.path());
    const QString saved = writer.savePorts(portsOf({"/dev/ttyS0", "/dev/ttyUSB1"}));
    if (read) {
        QCOMPARE(saved, QString());
        // The new line stands right after com1 and not behind the long comment.
        QVERIFY(readBytes(file.path()).contains("com1=/dev/ttyS0\ncom2=/dev/ttyUSB1\n"));
    } else {
        // Saving over a file that was not read would lose its contents, so the save gives the same
        // reason and leaves the bytes alone.
        QVERIFY2(saved.contains(QStringLiteral("larger than 1 MiB")), qPrintable(saved));
        QCOMPARE(readBytes(file.path()), text);
    }
}

void TestSettingsFile::unwritablePlacesSayWhy_data()
{
    QTest::addColumn<QString>("blocker");
    // Root may write any folder, so the blockers are ones no user gets past.
    QTest::newRow("folder is a file") << QStringLiteral("folder");
    QTest::newRow("ini is a folder") << QStringLiteral("ini");
    QTest::newRow("ini is a link to nothing") << QStringLiteral("dangling");
}

void TestSettingsFile::unwritablePlacesSayWhy()
{
    QFETCH(QString, blocker);
    QTemporaryDir dir;
    QString path;
    if (blocker == QLatin1String("folder")) {
        // Opening creates the plain file. pathIn then puts tarnwick.ini below it, where no file
        // can exist.
        QFile file(dir.filePath(QStringLiteral("plain")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        path = SettingsFile::pathIn(file.fileName());
    } else if (blocker == QLatin1String("ini")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tarnwick.ini")));
        path = SettingsFile::pathIn(dir.path());
    } else {
        path = SettingsFile::pathIn(dir.path());
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("unmounted/tarnwick.ini")), path));
        // The folder the link points into exists, so a plain open for writing would follow the
        // link and create the target there. The last check of the test would find that file.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("unmounted")));
    }
    SettingsFile file(path);
    PortSettings ports;
    ports.com[0] = QStringLiteral("/dev/ttyUSB0");
    const QString problem = file.savePorts(ports);
    // The message names the path the program was given, even where that is a link to somewhere
    // else.
    QVERIFY2(problem.contains(QDir::toNativeSeparators(path)), qPrintable(problem));
    // Reading such a place still works, as unset, and nothing was made
    // where a link points.
    QCOMPARE(file.ports(), PortSettings {});
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("unmounted/tarnwick.ini"))));
}

void TestSettingsFile::roundTripsEverySection()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QCOMPARE(file.path(), QDir(dir.path()).filePath(QStringLiteral("tarnwick.ini")));
    QVERIFY(writeBytes(file.path(),
                       "[central]\nconninfo=host=db.example port=5433 dbname=line\nstation=station-7\n"
                       "[ui]\nlanguage=zh\n"));

    PortSettings ports;
    ports.com[0] = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    // com1 and com3 are set with a gap between them: com2 must get no line, and com3 must not move
    // up.
    ports.com[2] = QStringLiteral("/dev/ttyS0");
    QCOMPARE(file.savePorts(ports), QString());

    // A new object, so what it returns has to come from the disk and not from anything the first
    // one kept.
    const SettingsFile again(file.path());
    QCOMPARE(again.ports(), ports);
    QCOMPARE(again.central().conninfo, QStringLiteral("host=db.example port=5433 dbname=line"));
    QCOMPARE(again.central().station, QStringLiteral("station-7"));
    QCOMPARE(again.ui().language, QStringLiteral("zh"));
    QCOMPARE(again.readProblem(), QString());

    // The file is plain ini with the sections an operator edits by hand.
    const QByteArray text = readBytes(file.path());
    QVERIFY(text.contains("[ports]"));
    QVERIFY(text.contains("com1=/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0"));
    QVERIFY(!text.contains("com2="));
    QVERIFY(text.contains("[central]"));
    QVERIFY(text.contains("[ui]"));
}

void TestSettingsFile::savingOneSectionKeepsTheOthers()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QFile raw(file.path());
    QVERIFY(raw.open(QIODevice::WriteOnly));
    // The value is itself a name=value pair, and with the split at the first "=" it reads as
    // service=line.
    raw.write("[central]\nconninfo=service=line\n[ui]\nlanguage=zh\n");
    raw.close();

    PortSettings ports;
    // Only com4 is set, and the file has no [ports] yet, so the save has to add the section. The
    // colons and dots in the name must come back unchanged.
    ports.com[3] = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(file.central().conninfo, QStringLiteral("service=line"));
    QCOMPARE(file.ui().language, QStringLiteral("zh"));
    QCOMPARE(file.ports(), ports);
}

// Makes the main function with a QCoreApplication, so the tests run without a display. The moc
// file is included after the class because Q_OBJECT stands in a .cpp file, and the generated code
// needs the full class.
QTEST_GUILESS_MAIN(TestSettingsFile)
#include "test_settings_file.moc"

void TestSettingsFile::readingsAreReadAndNeverWritten_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("index"); // of reading0, 1, 2, 4
    QTest::addColumn<ReadingSettings>("expected");
    QTest::newRow("nothing given") << QByteArray("[ui]\nlanguage=en\n") << 0 << ReadingSettings {};
    QTest::newRow("all of reading0") << QByteArray(
        "[readings]\nreading0.name=Voltage\nreading0.unit=V\nreading0.low=-1.5\nreading0.high=230\n")
                                     << 0
                                     << ReadingSettings {QStringLiteral("Voltage"), QStringLiteral("V"), -1.5, 230.0};
    // Limits for reading1 are given in tenths, so 123 becomes 12.3 and 456 becomes 45.6. Those of
    // reading0 above are taken as written.
    QTest::newRow("reading1's limits in its tenths") << QByteArray("[readings]\nreading1.low=123\nreading1.high=456\n")
                                                     << 1 << ReadingSettings {QString(), QString(), 12.3, 45.6};
    // There is no place for reading3, so reading4 is at index 3 and the name given to reading3
    // must not appear there.
    QTest::newRow("reading4, not reading3")
        << QByteArray("[readings]\nreading3.name=verdict\nreading4.name=Force\nreading4.unit=N\n") << 3
        << ReadingSettings {QStringLiteral("Force"), QStringLiteral("N"), std::nullopt, std::nullopt};
    // A decimal comma is no number either: "1,5" leaves the limit unset and is not cut down to 1.
    // The name beside it is still read, without its outer blanks.
    QTest::newRow("a limit that is no number is unset")
        << QByteArray("[readings]\nreading2.low=ten\nreading2.high=1,5\nreading2.name= Current \n") << 2
        << ReadingSettings {QStringLiteral("Current"), QString(), std::nullopt, std::nullopt};
    QTest::newRow("Chinese name and unit")
        << QByteArray("[readings]\nreading0.name=\xe7\x94\xb5\xe5\x8e\x8b\nreading0.unit=\xe4\xbc\x8f\n") << 0
        << ReadingSettings {QStringLiteral("电压"), QStringLiteral("伏"), std::nullopt, std::nullopt};
}

void TestSettingsFile::readingsAreReadAndNeverWritten()
{
    QFETCH(QByteArray, text);
    QFETCH(int, index);
    QFETCH(ReadingSettings, expected);
    QTemporaryDir dir;
    const QString path = SettingsFile::pathIn(dir.path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    file.close();
    const SettingsFile settings(path);
    // Kept in a variable because got refers into it. A reference into the temporary that
    // readings() returns would be left dangling.
    const ReadingsSettings readings = settings.readings();
    const ReadingSettings& got = readings.readings[std::size_t(index)];
    QCOMPARE(got.name, expected.name);
    QCOMPARE(got.unit, expected.unit);
    // Whether a limit is set is compared first, so the values below are taken out only when both
    // sides have one.
    QCOMPARE(got.low.has_value(), expected.low.has_value());
    QCOMPARE(got.high.has_value(), expected.high.has_value());
    // QCOMPARE allows doubles a tiny relative difference, so a limit worked out from tenths need
    // not match 12.3 to the last bit.
    if (expected.low)
        QCOMPARE(*got.low, *expected.low);
    if (expected.high)
        QCOMPARE(*got.high, *expected.high);
    // The file is opened anew and must hold the very bytes written, as reading the settings
    // changes nothing.
    QFile again(path);
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), text);
}
