/*
 * Calls exportRecords directly on small databases and checks the file it writes, the result it
 * returns and what it leaves in the folder. Tests set up a table, call the export with or without
 * options, then read the output back through csvLines or XlsxWorkbook; strayFiles and openFilesIn
 * look for leftovers on disk and in open descriptors. The progress callback doubles as a hook:
 * through it a test cancels, blocks the output name or changes the database while the export is
 * under way. init clears the shared folder before each test and data row, so file lists can be
 * compared exactly.
 */
#include <utility>

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "immutable_flag.h"
#include "record_fixture.h"
#include "spreadsheet_export/record_export.h"
#include "xlsx_reader.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

namespace {

// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of a CSV file.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");

// The CSV file without its byte order mark, split into records.
QList<QByteArray> csvLines(const QString& path)
{
    QByteArray data = readAll(path);
    // A missing mark is let pass here; formatFollowsTheExtension is the test that insists on it.
    if (data.startsWith(kBom))
        data.remove(0, kBom.size());
    // Quotes are not looked at, so a field holding a line break would be cut in two. The tables in
    // these tests store none.
    QList<QByteArray> lines = data.split('\n');
    // The text ends with a line break, so the split yields one empty piece after the last record:
    // "a CR LF b CR LF" gives three pieces, and the third is dropped.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // The last byte goes whatever it is. A record ended by a bare LF would lose a real character
    // and fail the comparison.
    for (QByteArray& line : lines)
        line.chop(1); // the CR of CRLF
    return lines;
}

// Files the export may have left in a folder besides the database.
QStringList strayFiles(const QString& dir)
{
    // Folders are listed as well as hidden files, because some tests put a folder in the place of
    // the output.
    QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot);
    names.removeIf([](const QString& name) { return name.startsWith(QLatin1String("record.db")); });
    return names;
}

// Files in dir, besides the database, that this process still holds open:
// a deleted one keeps its room on the disk until it is closed.
QStringList openFilesIn(const QString& dir)
{
    QStringList held;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Each entry is a link to an open file. For a deleted file the link's target no longer exists,
    // and QDir lists such broken links only with the System filter.
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        // The slash keeps a neighbouring folder whose name merely begins the same from matching.
        // The database is exempt since the test's own connection may hold it open.
        if (target.startsWith(dir + u'/') && !QFileInfo(target).fileName().startsWith(QLatin1String("record.db")))
            held << target;
    }
    return held;
}

} // namespace

class RecordExportTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }
    QString path(const QString& name) const { return dir_.filePath(name); }

private slots:
    // Runs before each data row as well. Folders need their own branch, because QFile::remove does
    // not delete them and failuresLeaveNoFile makes one on purpose.
    void init()
    {
        QDir dir(dir_.path());
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFileInfo info(dir.filePath(name));
            if (info.isDir())
                QDir(info.filePath()).removeRecursively();
            else
                QFile::remove(info.filePath());
        }
    }

    // An empty format marks a name the export must refuse. The others must be accepted in upper,
    // lower or mixed case.
    void formatFollowsTheExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("format");
        QTest::newRow("xlsx") << "out.xlsx"
                              << "xlsx";
        QTest::newRow("XLSX") << "OUT.XLSX"
                              << "xlsx";
        QTest::newRow("Xlsx") << "out.Xlsx"
                              << "xlsx";
        QTest::newRow("csv") << "out.csv"
                             << "csv";
        QTest::newRow("CSV") << "out.CSV"
                             << "csv";
        // Only what follows the last dot counts, so the dots of a date do no harm.
        QTest::newRow("dots in the name") << "record.2024.03.csv"
                                          << "csv";
        QTest::newRow("txt") << "out.txt"
                             << "";
        QTest::newRow("xls") << "out.xls"
                             << "";
        QTest::newRow("no extension") << "out"
                                      << "";
        QTest::newRow("extension without a dot") << "outxlsx"
                                                 << "";
        QTest::newRow("extension not last") << "out.csv.bak"
                                            << "";
    }

    void formatFollowsTheExtension()
    {
        QFETCH(QString, name);
        QFETCH(QString, format);
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 3);

        const ExportResult result = exportRecords(dbPath(), path(name));
        const QByteArray data = readAll(path(name));
        if (format.isEmpty()) {
            QCOMPARE(result.status, ExportResult::Status::Failed);
            // The refusal has to name both extensions that would have worked, so that the user can
            // correct the name.
            QVERIFY2(result.message.contains(QLatin1String(".xlsx")) && result.message.contains(QLatin1String(".csv")),
                     qPrintable(result.message));
            QVERIFY(!QFileInfo::exists(path(name)));
        } else {
            QVERIFY2(result.ok(), qPrintable(result.message));
            QCOMPARE(result.rows, 3u);
            // A workbook is a ZIP archive, which begins with these four bytes.
            if (format == QLatin1String("xlsx"))
                QVERIFY(data.startsWith("PK\x03\x04"));
            else
                QVERIFY(data.startsWith(kBom + "time,"));
        }
        // After a success the output itself is the only entry; after a refusal there is none, not
        // even a part file.
        QCOMPARE(strayFiles(dir_.path()), format.isEmpty() ? QStringList() : QStringList {name});
    }

    // A file made elsewhere: the table is used by position, whatever its names.
    void otherFieldNamesAndExtraFieldsByPosition_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("csv") << "out.csv";
        QTest::newRow("xlsx") << "out.xlsx";
    }

    void otherFieldNamesAndExtraFieldsByPosition()
    {
        QFETCH(QString, name);
        {
            // The inner block closes the connection before the export opens the file.
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            // The first field takes the place of the id and is not exported. The next six are the
            // record, and the two extras at the end are dropped.
            db.exec("CREATE TABLE data (\"key\" TEXT, \"when\" TEXT, \"a,b\" INTEGER, \"say \"\"x\"\"\" NUMERIC, "
                    "\"select\", \"日本\" TEXT, last INTEGER, extra1 TEXT, extra2 BLOB)");
            db.exec("INSERT INTO data VALUES ('k1', '20240305140709', 1, 2.5, 'x', 'PASS', 7, 'no', x'00')");
            db.exec("INSERT INTO data VALUES ('k2', 'later', 2, 3, NULL, 'FAIL', 8, 'no', x'01')");
        }
        const ExportResult result = exportRecords(dbPath(), path(name));
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, 2u);

        if (name.endsWith(QLatin1String(".csv"))) {
            // A name with a comma is quoted, and quotes inside a name are doubled. The fourth
            // field is written as reading1, so the whole number 3 becomes 3.0. NULL gives an empty
            // field, and a time that cannot be read as one is passed on as text.
            QCOMPARE(csvLines(path(name)),
                     (QList<QByteArray> {"when,\"a,b\",\"say \"\"x\"\"\",select,日本,last",
                                         "2024-03-05 14:07:09,1,2.5,x,PASS,7", "later,2,3.0,,FAIL,8"}));
        } else {
            const XlsxWorkbook book(path(name));
            const XlsxSheet sheet = book.sheet(0);
            QCOMPARE(sheet.rowTexts(0), (QStringList {"when", "a,b", "say \"x\"", "select", "日本", "last"}));
            QVERIFY(sheet.cell(1, 0).isNumber()); // field 1 is the time field by position
            QCOMPARE(book.numberFormat(sheet.cell(1, 0).style), QStringLiteral("yyyy-mm-dd hh:mm:ss"));
            QCOMPARE(sheet.cell(2, 0).value, QStringLiteral("later"));
            QCOMPARE(sheet.cell(1, 5).number(), 7.0);
            // Field 3 is reading1 by position, an INTEGER there as well.
            QCOMPARE(book.numberFormat(sheet.cell(2, 2).style), QStringLiteral("0.0"));
            // Six cells: neither the leading key nor the two extra fields got one.
            QCOMPARE(sheet.rows.value(1).size(), 6);
        }
    }

    void fewerFieldsThanARecordHas()
    {
        {
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            db.exec("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER)");
            // SQLite assigns the id itself when NULL is given for an INTEGER PRIMARY KEY.
            db.exec("INSERT INTO data VALUES (NULL, '20240305140709', 5)");
        }
        // The fields that exist are exported, and none are made up for the missing four.
        const ExportResult result = exportRecords(dbPath(), path("out.csv"));
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(csvLines(path("out.csv")), (QList<QByteArray> {"time,reading0", "2024-03-05 14:07:09,5"}));
    }

    void rowsInRowidOrder_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QList<QByteArray>>("lines");
        // Rows inserted as: id 5 "c", id 2 "a", id 9 "b".
        QTest::newRow("integer key") << "CREATE TABLE data (id INTEGER PRIMARY KEY, v TEXT)"
                                     << QList<QByteArray> {"v", "a", "c", "b"};
        // A field named rowid hides the name, not the order.
        QTest::newRow("field named rowid")
            << "CREATE TABLE data (rowid TEXT, v TEXT)" << QList<QByteArray> {"v", "c", "a", "b"};
        // With both names taken by fields, ordering by either would sort on their text. The true
        // rowids follow insertion, so c, a, b is expected, each line with the 'x' stored in
        // _rowid_.
        QTest::newRow("fields named rowid and _rowid_") << "CREATE TABLE data (rowid TEXT, _rowid_ TEXT, v TEXT)"
                                                        << QList<QByteArray> {"_rowid_,v", "x,c", "x,a", "x,b"};
        // Such a table has no rowid at all; its rows come by primary key.
        QTest::newRow("without rowid: key order") << "CREATE TABLE data (id INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID"
                                                  << QList<QByteArray> {"v", "a", "c", "b"};
    }

    void rowsInRowidOrder()
    {
        QFETCH(QString, table);
        QFETCH(QList<QByteArray>, lines);
        {
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            db.exec(table.toUtf8().constData());
            // The table that declares _rowid_ has one field more, so its INSERT needs a third
            // value. A field named plain rowid does not match, as it lacks the underscores.
            const bool twoLeading = table.contains(QLatin1String("_rowid_"));
            for (const auto& [id, v] : {std::pair {5, "c"}, std::pair {2, "a"}, std::pair {9, "b"}}) {
                sqlite::Stmt insert(db,
                                    twoLeading ? QStringLiteral("INSERT INTO data VALUES (?1, 'x', ?2)")
                                               : QStringLiteral("INSERT INTO data VALUES (?1, ?2)"));
                insert.bind(1, QVariant(id));
                insert.bind(2, QVariant(QString::fromLatin1(v)));
                insert.step();
            }
        }
        const ExportResult result = exportRecords(dbPath(), path("out.csv"));
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(csvLines(path("out.csv")), lines);
    }

    // setup says what stands in the database's place, output is the name asked for, and inMessage
    // lists the pieces that the message must contain: the path at fault and the reason.
    void failuresLeaveNoFile_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("inMessage");
        QTest::newRow("no database") << "none"
                                     << "out.xlsx" << QStringList {"record.db", "unable to open database file"};
        QTest::newRow("not a database") << "garbage"
                                        << "out.csv" << QStringList {"record.db", "file is not a database"};
        QTest::newRow("no table data") << "empty"
                                       << "out.xlsx" << QStringList {"record.db", "\"data\""};
        QTest::newRow("folder does not exist")
            << "records"
            << "missing/out.xlsx" << QStringList {"missing", "No such file or directory"};
        // A path that goes through a plain file; the file is made further down for all the rows.
        QTest::newRow("folder is a file") << "records"
                                          << "file/out.csv" << QStringList {"file", "Not a directory"};
        QTest::newRow("name is a folder") << "records"
                                          << "folder.xlsx" << QStringList {"folder.xlsx", "folder"};
        QTest::newRow("unknown extension") << "records"
                                           << "out.ods" << QStringList {"out.ods", ".xlsx", ".csv"};
    }

    void failuresLeaveNoFile()
    {
        QFETCH(QString, setup);
        QFETCH(QString, output);
        QFETCH(QStringList, inMessage);
        // 4,096 bytes without SQLite's header: the file opens, but is refused as a database when
        // it is read.
        if (setup == QLatin1String("garbage")) {
            QFile file(dbPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'z'));
        } else if (setup == QLatin1String("empty")) {
            // A sound database that merely lacks the table data.
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            db.exec("CREATE TABLE other (x)");
        } else if (setup == QLatin1String("records")) {
            sqlite::Db db = createRecordDb(dbPath());
            insertGenerated(db, 0, 10);
        }
        // The plain file and the folder are made in every case, though only two cases aim at them,
        // and so become part of the list that must not change.
        QFile file(path("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QDir(dir_.path()).mkdir(QStringLiteral("folder.xlsx")));
        const QStringList before = strayFiles(dir_.path());

        const ExportResult result = exportRecords(dbPath(), path(output));
        QCOMPARE(result.status, ExportResult::Status::Failed);
        // No rows are claimed for an export that left no file.
        QCOMPARE(result.rows, 0u);
        for (const QString& part : inMessage)
            QVERIFY2(result.message.contains(part), qPrintable(result.message));
        QCOMPARE(strayFiles(dir_.path()), before);
        QVERIFY(QFileInfo(path("folder.xlsx")).isDir());
        // The export never creates the database it reads.
        QCOMPARE(QFileInfo::exists(dbPath()), setup != QLatin1String("none"));
    }

    void failureKeepsAnOlderFile()
    {
        QFile old(path("out.csv"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older export");
        old.close();

        // The export fails on the missing database, so the older file must not have been opened
        // for writing or truncated by then.
        const ExportResult result = exportRecords(dbPath(), path("out.csv")); // no database
        QCOMPARE(result.status, ExportResult::Status::Failed);
        QCOMPARE(readAll(path("out.csv")), QByteArray("older export"));
    }

    void successReplacesAnOlderFileAndKeepsItsPermissions()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 2);
        QFile old(path("out.csv"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older export that is longer than the new one will be, so a rewrite in place would show");
        old.close();
        // Readable by the group but not by others, so that a new file with default permissions is
        // likely to differ.
        const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
        QVERIFY(QFile::setPermissions(path("out.csv"), permissions));

        const ExportResult result = exportRecords(dbPath(), path("out.csv"));
        QVERIFY2(result.ok(), qPrintable(result.message));
        // The header and two records.
        QCOMPARE(csvLines(path("out.csv")).size(), 3);
        // Qt also reports what the current user may do, through the User flags. They are masked
        // out because only the owner, group and other bits were set.
        QCOMPARE(QFile::permissions(path("out.csv")) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), permissions);
        QCOMPARE(strayFiles(dir_.path()), QStringList {"out.csv"});
    }

    void cancelLeavesNoFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("cancelAt");
        // A threshold of 0 is met by the first report, whereas 5000 is met by the first report
        // that reaches or passes it.
        QTest::newRow("xlsx at once") << "out.xlsx" << 0;
        QTest::newRow("xlsx midway") << "out.xlsx" << 5000;
        QTest::newRow("csv at once") << "out.csv" << 0;
        QTest::newRow("csv midway") << "out.csv" << 5000;
    }

    void cancelLeavesNoFile()
    {
        QFETCH(QString, name);
        QFETCH(int, cancelAt);
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 20000);

        std::atomic<bool> cancel {false};
        std::uint64_t lastDone = 0;
        ExportOptions options;
        options.cancel = &cancel;
        options.progress = [&](std::uint64_t done, std::uint64_t) {
            lastDone = done;
            // Reports come in steps, so the exact number may never be seen; hence the comparison
            // with at least.
            if (done >= std::uint64_t(cancelAt))
                cancel = true;
        };
        const ExportResult result = exportRecords(dbPath(), path(name), options);
        QCOMPARE(result.status, ExportResult::Status::Cancelled);
        QVERIFY(!result.message.isEmpty());
        // Had the export read on to the end, the last report would have been 20000.
        QVERIFY(lastDone < 20000);
        QCOMPARE(strayFiles(dir_.path()), QStringList());
        // A scratch file may be deleted and yet held open, which the folder's list cannot show.
        QCOMPARE(openFilesIn(dir_.path()), QStringList());
    }

    void cancelKeepsAnOlderFile()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10);
        QFile old(path("out.xlsx"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older export");
        old.close();

        // Set before the call, so the export has to notice it without any progress callback.
        std::atomic<bool> cancel {true};
        ExportOptions options;
        options.cancel = &cancel;
        QCOMPARE(exportRecords(dbPath(), path("out.xlsx"), options).status, ExportResult::Status::Cancelled);
        QCOMPARE(readAll(path("out.xlsx")), QByteArray("older export"));
        QCOMPARE(strayFiles(dir_.path()), QStringList {"out.xlsx"});
    }

    // The finished file cannot take the chosen name: the export says so,
    // the older file stays as it was and no part file is left.
    void failedRenameKeepsTheOlderFile_data()
    {
        // immutable puts an older file that cannot be replaced under the name; folder lets a
        // directory take the name during the export.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("blocker");
        QTest::newRow("immutable csv") << "out.csv"
                                       << "immutable";
        QTest::newRow("immutable xlsx") << "out.xlsx"
                                        << "immutable";
        QTest::newRow("folder made meanwhile, csv") << "out.csv"
                                                    << "folder";
        QTest::newRow("folder made meanwhile, xlsx") << "out.xlsx"
                                                     << "folder";
    }

    void failedRenameKeepsTheOlderFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, blocker);
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10);
        const QString target = path(name);
        // A file within the blocking folder, read back at the end to show that the folder was left
        // alone.
        const QString inside = QDir(target).filePath(QStringLiteral("kept"));
        ExportOptions options;
        // Takes the flag off again however the function ends, since the check macros return early
        // on failure. With the flag still set, init could not delete the file before the next
        // test.
        struct Unlock {
            QString path;
            ~Unlock() { setImmutableFlag(path, false); }
        } unlock;
        if (blocker == QLatin1String("immutable")) {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("older export");
            old.close();
            if (!setImmutableFlag(target, true))
                QSKIP("setting the immutable flag needs root and a file system that has it (ext4)");
            unlock.path = target;
        } else {
            // Made after the export has checked the name, before it renames.
            options.progress = [&](std::uint64_t done, std::uint64_t) {
                // Only a report of 0 rows acts, and mkdir fails once the folder exists, so the
                // file inside is written a single time.
                if (done == 0 && QDir(dir_.path()).mkdir(name)) {
                    QFile file(inside);
                    if (file.open(QIODevice::WriteOnly))
                        file.write("x");
                }
            };
        }

        const ExportResult result = exportRecords(dbPath(), target, options);
        QCOMPARE(result.status, ExportResult::Status::Failed);
        QVERIFY2(result.message.contains(name), qPrintable(result.message));
        // All ten records had been read when the rename failed, yet without a file in place the
        // count is 0.
        QCOMPARE(result.rows, 0u);
        if (blocker == QLatin1String("immutable"))
            QCOMPARE(readAll(target), QByteArray("older export"));
        else
            QCOMPARE(readAll(inside), QByteArray("x"));
        // The target is the only name left, whether it is the old file or the folder; the part
        // file has been removed.
        QCOMPARE(strayFiles(dir_.path()), QStringList {name});
    }

    // A cancel that comes after the last row, while the file is completed
    // (a large workbook takes a while to write out), still means no new file.
    // The part file turned immutable while rows are written: the workbook's
    // close cannot open it. The system's reason is said, and the sheets'
    // deleted scratch files do not keep their room on the disk.
    void failedWorkbookCloseSaysWhyAndReleasesItsScratch()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10);
        QString part;
        // An immutable file cannot be deleted, so the export has to leave the part behind. This
        // guard takes the flag off first and then removes it, also after a failed check.
        auto unlock = qScopeGuard([&] {
            if (!part.isEmpty()) {
                setImmutableFlag(part, false);
                QFile::remove(part);
            }
        });
        bool immutable = false;
        ExportOptions options;
        // Ten rows do not fit on one sheet of four, so the workbook has several sheets when its
        // close fails.
        options.rowsPerSheet = 4;
        options.progress = [&](std::uint64_t done, std::uint64_t) {
            // Acts on a report of 0 rows only, and no more once the part file has been found.
            if (done != 0 || !part.isEmpty())
                return;
            const QStringList parts = QDir(dir_.path()).entryList({QStringLiteral("*.part")}, QDir::Files);
            // Exactly one part file is expected. With none or several the flag is not set, and the
            // test is skipped below.
            if (parts.size() == 1) {
                part = dir_.filePath(parts[0]);
                immutable = setImmutableFlag(part, true);
            }
        };

        const ExportResult result = exportRecords(dbPath(), path("out.xlsx"), options);
        // Checked only after the export, because a skip within the callback would leave just the
        // callback.
        if (!immutable)
            QSKIP("setting the immutable flag needs root and a file system that has it (ext4)");
        QCOMPARE(result.status, ExportResult::Status::Failed);
        QVERIFY2(result.message.contains(QStringLiteral("out.xlsx")), qPrintable(result.message));
        QVERIFY2(result.message.contains(QStringLiteral("Operation not permitted")), qPrintable(result.message));
        // The folder itself still holds the part file, so this looks at open descriptors instead
        // of strayFiles.
        QCOMPARE(openFilesIn(dir_.path()), QStringList());
    }

    void cancelAfterTheLastRowKeepsTheOlderFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("xlsx") << "out.xlsx";
        QTest::newRow("csv") << "out.csv";
    }

    void cancelAfterTheLastRowKeepsTheOlderFile()
    {
        QFETCH(QString, name);
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10);
        QFile old(path(name));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older export");
        old.close();

        std::atomic<bool> cancel {false};
        bool lastRowReported = false;
        ExportOptions options;
        options.cancel = &cancel;
        // The report after the last row comes just before the file is completed.
        options.progress = [&](std::uint64_t done, std::uint64_t total) {
            // With ten records this is the report of 10 out of 10. Asking for more than 0 keeps a
            // report of 0 out of 0 from counting as the last row.
            if (done == total && done > 0) {
                lastRowReported = true;
                cancel = true;
            }
        };
        const ExportResult result = exportRecords(dbPath(), path(name), options);
        // Confirms that the cancel came at that late point and not through some other path.
        QVERIFY(lastRowReported);
        QCOMPARE(result.status, ExportResult::Status::Cancelled);
        QCOMPARE(readAll(path(name)), QByteArray("older export"));
        QCOMPARE(strayFiles(dir_.path()), QStringList {name});
    }

    // The range goes by the stored time text, both ends included; progress
    // counts the rows in range.
    void timeRangeSelectsByTheStoredText_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QList<QByteArray>>("readings"); // reading0 of the rows exported, in order
        QTest::newRow("all") << ""
                             << "" << QList<QByteArray> {"1", "2", "3", "4", "5", "6"};
        // Row 6 lies within the day but was stored last. It comes last in the file too, since the
        // range selects rows and does not sort them.
        QTest::newRow("one day") << "20261222000000"
                                 << "20261222235959" << QList<QByteArray> {"2", "3", "4", "6"};
        QTest::newRow("both ends included") << "20261222000000"
                                            << "20261222120000" << QList<QByteArray> {"2", "3", "6"};
        // One bound alone is enough: rows 3, 4 and 5 lie at or after noon, while row 6, a second
        // past midnight, does not.
        QTest::newRow("from only") << "20261222120000"
                                   << "" << QList<QByteArray> {"3", "4", "5"};
        QTest::newRow("to only") << ""
                                 << "20261221235959" << QList<QByteArray> {"1"};
        QTest::newRow("one second") << "20261222120000"
                                    << "20261222120000" << QList<QByteArray> {"3"};
        QTest::newRow("none") << "20270101000000"
                              << "" << QList<QByteArray> {};
    }

    void timeRangeSelectsByTheStoredText()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QList<QByteArray>, readings);
        sqlite::Db db = createRecordDb(dbPath());
        // In rowid order; row 6 came late with an earlier time.
        const QStringList times {"20261221235959", "20261222000000", "20261222120000",
                                 "20261222235959", "20261223000000", "20261222000001"};
        // reading0 numbers the rows from 1, which lets the expected lists name them.
        for (int i = 0; i < times.size(); ++i)
            insertRecord(db, {times[i], i + 1, 0.5, 2, QStringLiteral("PASS"), 3});

        // No case expects 99, so even the empty range proves that a total was reported.
        std::uint64_t total = 99;
        ExportOptions options;
        options.range = TimeRange {from, to};
        options.progress = [&](std::uint64_t, std::uint64_t t) { total = t; };
        const ExportResult result = exportRecords(dbPath(), path("out.csv"), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, std::uint64_t(readings.size()));
        QCOMPARE(total, std::uint64_t(readings.size()));
        QList<QByteArray> exported;
        // Skips the header and takes the second field, reading0.
        for (const QByteArray& line : csvLines(path("out.csv")).mid(1))
            exported << line.split(',').value(1);
        QCOMPARE(exported, readings);
    }

    // A range holds the rows whose time field is a valid time within it, and
    // no other: a value that only compares as if it were in range (as text,
    // or as a number beside text) is left out, and counted. Every row goes
    // into an export of all records.
    void rangesTakeOnlyValidTimes_data()
    {
        // Each case stores one value beside a row that is plainly in range; valid says whether
        // that value has to be exported too.
        QTest::addColumn<QString>("declared"); // the time field's type; none keeps every value as given
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("valid");
        const QString day = QStringLiteral("20261222000000"), dayEnd = QStringLiteral("20261222235959");
        const QVariant text = QStringLiteral("20261222120000");
        QTest::newRow("text") << "" << text << day << dayEnd << true;
        // Letters sort after digits, so as text this would pass the lower bound.
        QTest::newRow("letters") << "" << QVariant(QStringLiteral("abc")) << day << "" << false;
        // At the eleventh character the text still sorts between the bounds, although it is one
        // digit short of a time.
        QTest::newRow("13 digits") << "" << QVariant(QStringLiteral("2026122212000")) << day << dayEnd << false;
        // Within the bounds as text, but no such day exists.
        QTest::newRow("30 February") << "" << QVariant(QStringLiteral("20260230120000")) << "20260201000000"
                                     << "20261231235959" << false;
        QTest::newRow("24 o'clock") << "" << QVariant(QStringLiteral("20261222240000")) << day << "" << false;
        // A blank sorts before any digit, so the value would pass as earlier than the upper bound.
        QTest::newRow("a blank before it")
            << "" << QVariant(QStringLiteral(" 20261222120000")) << "" << dayEnd << false;
        QTest::newRow("NULL") << "" << QVariant() << "" << dayEnd << false;
        // SQLite sorts numbers before text, so 42 would count as below any text bound.
        QTest::newRow("a number that is no time") << "" << QVariant(qlonglong(42)) << "" << dayEnd << false;
        QTest::newRow("a fraction") << "" << QVariant(1.5) << "" << dayEnd << false;
        // A field declared for numbers turns the writer's text into one; a
        // whole number's digits are its text, a real number's are not.
        QTest::newRow("the writer's text in a DATETIME field") << "DATETIME" << text << day << dayEnd << true;
        QTest::newRow("the time as an integer") << "" << QVariant(qlonglong(20261222120000)) << day << "" << true;
        // As text a real number carries a decimal point or an exponent, so it does not read as
        // fourteen digits.
        QTest::newRow("the time as a real number") << "" << QVariant(20261222120000.0) << "" << dayEnd << false;
        QTest::newRow("the time's digits as a blob")
            << "" << QVariant(QByteArray("20261222120000")) << "" << dayEnd << true;
    }

    void rangesTakeOnlyValidTimes()
    {
        QFETCH(QString, declared);
        QFETCH(QVariant, stored);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, valid);
        {
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            // A field's type cannot be a bound value, so it is put into the statement's text.
            sqlite::Stmt(db,
                         QStringLiteral("CREATE TABLE data (id INTEGER PRIMARY KEY, time %1, reading0 INTEGER, "
                                        "reading1 REAL, reading2 INTEGER, result TEXT, reading4 INTEGER)")
                             .arg(declared))
                .step();
            // Eight o'clock on 22 December lies in the range of every case, so this row is always
            // exported and a result without it is wrong.
            insertRecord(db, {QStringLiteral("20261222080000"), 1, 0.5, 2, QStringLiteral("PASS"), 3});
            insertRecord(db, {stored, 2, 0.5, 2, QStringLiteral("PASS"), 3});
        }
        // Reads the file anew at each call, because the second export replaces the first one's
        // output.
        const auto exported = [this] {
            QList<QByteArray> readings;
            for (const QByteArray& line : csvLines(path("out.csv")).mid(1))
                readings << line.split(',').value(1);
            return readings;
        };

        std::uint64_t total = 99;
        ExportOptions options;
        options.range = TimeRange {from, to};
        options.progress = [&](std::uint64_t, std::uint64_t t) { total = t; };
        ExportResult result = exportRecords(dbPath(), path("out.csv"), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(exported(), valid ? (QList<QByteArray> {"1", "2"}) : (QList<QByteArray> {"1"}));
        QCOMPARE(result.rows, valid ? 2u : 1u);
        // The total leaves out the invalid row as well, so progress still ends at its total.
        QCOMPARE(total, result.rows);
        // The row that is not exported has to be counted, so that the user can be told of it.
        QCOMPARE(result.leftOut, valid ? 0u : 1u);

        // Without a range the time is not judged: the odd row is exported and nothing counts as
        // left out.
        result = exportRecords(dbPath(), path("out.csv"));
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(exported(), (QList<QByteArray> {"1", "2"}));
        QCOMPARE(result.leftOut, 0u);
    }

    // Whatever the bounds hold, they are bound values: a quote changes nothing.
    void timeRangeBoundsAreValues()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 3);
        ExportOptions options;
        // Put into the SQL text, the first bound would change the condition or break the
        // statement. As values the two select nothing, since the digits of a time sort after a
        // lone double quote.
        options.range = TimeRange {QStringLiteral("' OR 1=1 --"), QStringLiteral("\"")};
        const ExportResult result = exportRecords(dbPath(), path("out.xlsx"), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, 0u);
        // An export without records succeeds, and its sheet holds just the header.
        QCOMPARE(XlsxWorkbook(path("out.xlsx")).sheet(0).rowCount(), 1);
        QCOMPARE(rowCount(db), 3);
    }

    void progressCountsUpToTheTotal()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10000);

        QList<std::pair<std::uint64_t, std::uint64_t>> reports;
        ExportOptions options;
        options.progress = [&](std::uint64_t done, std::uint64_t total) { reports.append({done, total}); };
        const ExportResult result = exportRecords(dbPath(), path("out.xlsx"), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        // The first, the last and at least one between them, so that a progress bar has something
        // to show.
        QVERIFY(reports.size() >= 3);
        QCOMPARE(reports.first(), (std::pair<std::uint64_t, std::uint64_t> {0, 10000}));
        QCOMPARE(reports.last(), (std::pair<std::uint64_t, std::uint64_t> {10000, 10000}));
        for (qsizetype i = 1; i < reports.size(); ++i) {
            // The count may stand still between two reports but must not go back.
            QVERIFY(reports[i].first >= reports[i - 1].first);
            QCOMPARE(reports[i].second, 10000u);
        }
    }

    // Another connection changes the table while the export reads it: the
    // file holds the table as it was when the export began, and every change
    // lands in the database.
    void exportIsASnapshot_data()
    {
        QTest::addColumn<int>("changeAt");
        QTest::newRow("before the first row") << 0;
        // The change comes at the first report that reaches 4,096 rows, when part of the table has
        // been read.
        QTest::newRow("midway") << 4096;
    }

    void exportIsASnapshot()
    {
        QFETCH(int, changeAt);
        sqlite::Db db = createRecordDb(dbPath());
        // Numbered from 1, so a row's id in the new table equals its first reading.
        insertGenerated(db, 1, 10000);

        bool changed = false;
        std::uint64_t lastTotal = 0;
        ExportOptions options;
        options.progress = [&](std::uint64_t done, std::uint64_t total) {
            lastTotal = total;
            // Later reports find changed set, so the writes happen once.
            if (changed || done < std::uint64_t(changeAt))
                return;
            changed = true;
            // A second connection, opened while the export is still inside its read. The writes
            // must succeed beside it and not wait for it to end.
            sqlite::Db writer = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWrite);
            insertGenerated(writer, 10001, 500);
            writer.exec("DELETE FROM data WHERE id = 1");
            writer.exec("UPDATE data SET result = 'CHANGED' WHERE id = 10000");
        };
        const ExportResult result = exportRecords(dbPath(), path("out.csv"), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QVERIFY(changed);
        QCOMPARE(result.rows, 10000u);
        QCOMPARE(lastTotal, 10000u);

        const QList<QByteArray> lines = csvLines(path("out.csv"));
        QCOMPARE(lines.size(), 10001);
        // Row 1 holds 1, a tenth of it, its remainder by 7, PASS because it is no multiple of
        // three, and its double.
        QVERIFY(lines[1].contains(",1,0.1,1,PASS,2")); // row 1, deleted meanwhile
        QVERIFY(lines.last().endsWith(",PASS,20000")); // as before the update
        // 10,000 rows, 500 more and one deleted: the writer's changes are all in the database,
        // though none are in the file.
        QCOMPARE(rowCount(db), 10499);
    }

    // A store in a folder the reader may not write is read without locks;
    // a writer that comes meanwhile (as the store's owner) may change the
    // file under the reader, so the export is read again, with the writer's
    // log where it stays, and holds the table as the writer left it.
    void writerDuringAnUnlockedReadMeansReadingAgain_data()
    {
        QTest::addColumn<bool>("stays");
        QTest::newRow("a writer that stays") << true;
        QTest::newRow("a writer that came and went") << false;
    }

    void writerDuringAnUnlockedReadMeansReadingAgain()
    {
        QFETCH(bool, stays);
        if (::geteuid() != 0)
            QSKIP("needs root: the export reads as nobody while root writes in the folder");
        // Two folders, because the reader must be unable to write beside the store and yet able to
        // write its output.
        QTemporaryDir store, output;
        QVERIFY(store.isValid() && output.isValid());
        // The group too: nobody keeps root's group.
        const auto read = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(store.path(), read));
        QVERIFY(QFile::setPermissions(output.path(), read | QFile::WriteGroup | QFile::WriteOther));
        const QString db = store.filePath(QStringLiteral("record.db"));
        {
            sqlite::Db made = createRecordDb(db);
            insertGenerated(made, 0, 10000);
        }
        // Declared outside the callback, so a writer that stays keeps its connection open until
        // the export has ended.
        sqlite::Db writer;
        bool came = false;
        ExportOptions options;
        options.progress = [&](std::uint64_t, std::uint64_t) {
            // The first report sets the flag and goes on; later ones return here, including those
            // of the second reading, so the writer comes once.
            if (std::exchange(came, true))
                return;
            // Only the effective user was changed, so the process may take root back for the
            // write. It must be nobody again before the export goes on, or the next reading could
            // write in the store's folder.
            QCOMPARE(::seteuid(0), 0);
            writer = sqlite::Db::open(db, sqlite::Db::Mode::ReadWrite);
            insertGenerated(writer, 10000, 500);
            writer.exec("DELETE FROM data WHERE id = 1");
            if (!stays)
                writer.close();
            QCOMPARE(::seteuid(65534), 0);
        };
        QCOMPARE(::seteuid(65534), 0);
        const ExportResult result = exportRecords(db, output.filePath(QStringLiteral("out.csv")), options);
        // Back to root before the checks, since a failing one returns at once and would leave the
        // remaining tests running as nobody.
        QCOMPARE(::seteuid(0), 0);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QVERIFY(came);
        // 10,000 rows and 500 more, less the one deleted. A file from the first reading would hold
        // 10,000.
        QCOMPARE(result.rows, 10499u);
        const QList<QByteArray> lines = csvLines(output.filePath(QStringLiteral("out.csv")));
        QCOMPARE(lines.size(), 10500);
        // The deleted row with id 1 held reading 0, so the file now begins with reading 1 and ends
        // with 10499.
        QCOMPARE(lines.at(1).split(',').value(1), QByteArray("1"));
        QCOMPARE(lines.last().split(',').value(1), QByteArray("10499"));
        QCOMPARE(QDir(output.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"out.csv"});
    }

    // A write transaction left open by the window does not hold the export up.
    void uncommittedRowsAreLeftOut()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 3);
        // IMMEDIATE takes the write lock at once, so the export meets a transaction that is
        // already writing.
        db.exec("BEGIN IMMEDIATE");
        insertRecord(db, generatedRecord(3));

        const ExportResult result = exportRecords(dbPath(), path("out.csv"));
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, 3u);
        // The commit has to work after the export: its read must not have left a lock behind or
        // disturbed the open transaction.
        db.exec("COMMIT");
        QCOMPARE(rowCount(db), 4);
    }
};

QTEST_GUILESS_MAIN(RecordExportTest)
#include "test_record_export.moc"
