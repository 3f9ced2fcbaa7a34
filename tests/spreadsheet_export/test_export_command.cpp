/*
 * Checks the export command from both sides: exitCodes and the settings test call runExportCommand
 * inside the test process with text streams over strings, while the other tests start the built
 * program and look at its exit status, its output and the files it leaves. A test first makes a
 * record.db, then runs an export against the folder holding it and reads back the messages and the
 * written CSV or workbook. Most tests share one temporary folder, which init empties before every
 * data row; the read-only test makes folders of its own because it changes their permissions.
 * Stores are usually filled in an inner block, so that the connection is gone before the program
 * opens the file.
 */
#include <csignal>

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include "record_fixture.h"
#include "running_program.h"
#include "spreadsheet_export/export_command.h"
#include "xlsx_reader.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

namespace {

// The built program, kept in folder beside the store as the operator keeps
// it (copied there unless it is there already), started with arguments; as
// the user nobody when asNobody.
void startProgram(QProcess& process, const QString& folder, const QStringList& arguments, bool asNobody = false)
{
    QString program = QDir(folder).filePath(QStringLiteral("tarnwick"));
    // The copy is skipped when the program is already there, which exportsAStoreItMayOnlyRead
    // relies on: by the time it calls this function the folder can no longer be written to.
    if (!QFileInfo::exists(program))
        program = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), folder);
    // A failing check here returns from this helper, not from the test that called it; the test
    // then goes on and fails at waitForFinished, which returns false for a process that never ran.
    QVERIFY2(!program.isEmpty(), "cannot copy the program");
    // Adds read and execute for others, without which the user nobody could not start a copy that
    // belongs to root. This changes the file's mode and not the folder's entries, so it works in a
    // read-only folder too.
    QVERIFY(QFile::setPermissions(program, QFile::permissions(program) | QFile::ReadOther | QFile::ExeOther));
    process.setWorkingDirectory(folder);
    // The "--" ends runuser's own options; what follows, such as --export, goes to the program.
    if (asNobody)
        process.start(QStringLiteral("runuser"), QStringList {"-u", "nobody", "--", program} + arguments);
    else
        process.start(program, arguments);
    // With asNobody this tells that runuser started, not that the program did; a failure there
    // shows later in the exit code.
    QVERIFY2(process.waitForStarted(30000), qPrintable(process.errorString()));
}

// Files whose names match pattern in folder.
QStringList filesIn(const QString& folder, const QString& pattern)
{
    // Names come back sorted, QDir's default, so two listings of the same folder can be compared
    // directly.
    return QDir(folder).entryList({pattern}, QDir::Files | QDir::Hidden);
}

} // namespace

class ExportCommandTest : public QObject {
    Q_OBJECT

private:
    // One folder for the whole run, removed with its content when the test object goes.
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }

private slots:
    // QtTest calls this before each test function and again before each data row, so no row sees
    // the store, settings or exports of the row before.
    void init()
    {
        QDir dir(dir_.path());
        // NoDotAndDotDot matters: with "." and ".." in the list, the recursive removal below would
        // take the folder itself and its parent.
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (QFileInfo(dir.filePath(name)).isDir())
                QDir(dir.filePath(name)).removeRecursively();
            else
                QFile::remove(dir.filePath(name));
        }
        // A current folder that differs from the program's folder, so that a relative FILE shows
        // which of the two it was resolved against.
        QVERIFY(dir.mkdir(QStringLiteral("work")));
    }

    void exitCodes_data()
    {
        // "@" in an argument stands for the test's folder; the program's
        // folder is "@", the current folder "@/work".
        QTest::addColumn<QStringList>("arguments");
        // Whether record.db with three records exists before the run.
        QTest::addColumn<bool>("database");
        // 0 is success, 1 a failed export, 2 wrong usage; -1 means the arguments are no command
        // line request and the window is to start.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("written"); // file expected afterwards, "" for none
        // Pieces that must occur somewhere in stdout, not its whole text; inErr is the same for
        // stderr.
        QTest::addColumn<QStringList>("inOut");
        QTest::addColumn<QStringList>("inErr");

        QTest::newRow("xlsx") << QStringList {"--export", "@/out.xlsx"} << true << 0 << "@/out.xlsx"
                              << QStringList {"3 records", "out.xlsx"} << QStringList {};
        QTest::newRow("csv, --export=FILE") << QStringList {"--export=@/out.csv"} << true << 0 << "@/out.csv"
                                            << QStringList {"out.csv"} << QStringList {};
        // The capital extension is accepted like ".csv", and the file belongs in "work", not
        // beside the store.
        QTest::newRow("FILE relative to the current folder")
            << QStringList {"--export", "rel.CSV"} << true << 0 << "@/work/rel.CSV" << QStringList {"rel.CSV"}
            << QStringList {};
        // Without a store the export fails and must not create one: the list of expected files is
        // empty for this row.
        QTest::newRow("no database") << QStringList {"--export", "@/out.xlsx"} << false << 1 << "" << QStringList {}
                                     << QStringList {"record.db"};
        QTest::newRow("unwritable folder") << QStringList {"--export", "@/missing/out.xlsx"} << true << 1 << ""
                                           << QStringList {} << QStringList {"missing", "No such file or directory"};
        // The path leads through record.db, which is a regular file, so the system refuses it with
        // a different error than for a missing folder.
        QTest::newRow("folder is a file") << QStringList {"--export", "@/record.db/out.csv"} << true << 1 << ""
                                          << QStringList {} << QStringList {"Not a directory"};
        QTest::newRow("unknown extension") << QStringList {"--export", "@/out.ods"} << true << 2 << "" << QStringList {}
                                           << QStringList {"out.ods", ".xlsx", ".csv", "Usage:"};
        QTest::newRow("missing FILE") << QStringList {"--export"} << true << 2 << "" << QStringList {}
                                      << QStringList {"--export", "Usage:"};
        // An empty value counts as a missing one, not as a file name.
        QTest::newRow("empty FILE") << QStringList {"--export="} << true << 2 << "" << QStringList {}
                                    << QStringList {"--export", "Usage:"};
        // Neither a.csv nor b.csv may appear, so the repetition has to be found before anything is
        // written.
        QTest::newRow("--export twice") << QStringList {"--export", "@/a.csv", "--export", "@/b.csv"} << true << 2 << ""
                                        << QStringList {} << QStringList {"once"};
        QTest::newRow("extra argument") << QStringList {"--export", "@/a.csv", "more"} << true << 2 << ""
                                        << QStringList {} << QStringList {"more", "Usage:"};
        // The same unknown option alone starts the window, as the next row shows; beside --export
        // it is a usage error.
        QTest::newRow("unknown option beside --export")
            << QStringList {"--export", "@/a.csv", "--frobnicate"} << true << 2 << "" << QStringList {}
            << QStringList {"--frobnicate", "Usage:"};
        // Options that are not the program's own are Qt's: the window starts.
        QTest::newRow("another option: the window")
            << QStringList {"--frobnicate"} << true << -1 << "" << QStringList {} << QStringList {};
        QTest::newRow("Qt's options with two dashes: the window")
            << QStringList {"--platform", "offscreen", "--reverse"} << true << -1 << "" << QStringList {}
            << QStringList {};
        // Reading a single dash as a row of one-letter options would find -h in this word and
        // print the help instead.
        QTest::newRow("-stylesheet holds an h: the window")
            << QStringList {"-stylesheet", "a.qss"} << true << -1 << "" << QStringList {} << QStringList {};
        QTest::newRow("a file name alone: the window")
            << QStringList {"notes.csv"} << true << -1 << "" << QStringList {} << QStringList {};
        QTest::newRow("-export") << QStringList {"-export", "@/out.csv"} << true << 0 << "@/out.csv"
                                 << QStringList {"3 records"} << QStringList {};
        // Help needs no store, hence no database in this row.
        QTest::newRow("-?") << QStringList {"-?"} << false << 0 << "" << QStringList {"Usage:"} << QStringList {};
        QTest::newRow("--help tells of the range")
            << QStringList {"--help"} << false << 0 << ""
            << QStringList {"--from TIME", "--to TIME", "yyyy-mm-ddThh:mm:ss", "end for --to", "whole day"}
            << QStringList {};
        // The records are one second apart from 2024-01-01 00:00:00.
        QTest::newRow("--from") << QStringList {"--export", "@/out.csv", "--from", "2024-01-01T00:00:01"} << true << 0
                                << "@/out.csv" << QStringList {"2 records"} << QStringList {};
        // The records lie at seconds 0, 1 and 2, and both ends at second 1 leave exactly one. The
        // blank after "record" rules out "1 records".
        QTest::newRow("--to, both ends included")
            << QStringList {"--export=@/out.csv", "--from=2024-01-01T00:00:01", "--to=2024-01-01T00:00:01"} << true << 0
            << "@/out.csv" << QStringList {"1 record "} << QStringList {};
        // As --to, the date has to mean the end of that day: taken as midnight it would keep just
        // the record at 00:00:00 and report one instead of three.
        QTest::newRow("a date alone is the whole day")
            << QStringList {"--export", "@/out.xlsx", "--from", "2024-01-01", "--to", "2024-01-01"} << true << 0
            << "@/out.xlsx" << QStringList {"3 records"} << QStringList {};
        // An empty range is a success and still writes a file, which exitCodes also requires not
        // to be empty.
        QTest::newRow("no records in range") << QStringList {"--export", "@/out.csv", "--to", "2023-12-31"} << true << 0
                                             << "@/out.csv" << QStringList {"0 records"} << QStringList {};
        // 2024 is a leap year, yet February ends on the 29th, so the date must be refused and not
        // rolled over into March.
        QTest::newRow("impossible date") << QStringList {"--export", "@/out.csv", "--from", "2024-02-30"} << true << 2
                                         << "" << QStringList {} << QStringList {"--from", "2024-02-30", "Usage:"};
        QTest::newRow("--from after --to")
            << QStringList {"--export", "@/out.csv", "--from", "2024-01-02", "--to", "2024-01-01"} << true << 2 << ""
            << QStringList {} << QStringList {"after", "Usage:"};
        QTest::newRow("--to without a value") << QStringList {"--export", "@/out.csv", "--to"} << true << 2 << ""
                                              << QStringList {} << QStringList {"--to", "yyyy-mm-dd", "Usage:"};
        QTest::newRow("empty --from") << QStringList {"--export", "@/out.csv", "--from="} << true << 2 << ""
                                      << QStringList {} << QStringList {"--from", "Usage:"};
        QTest::newRow("--from twice") << QStringList {"--export",   "@/out.csv", "--from",
                                                      "2024-01-01", "--from",    "2024-01-02"}
                                      << true << 2 << "" << QStringList {} << QStringList {"--from", "once"};
        // A range alone asks for no export, but it does not start the window either: it is a usage
        // error.
        QTest::newRow("--from without --export") << QStringList {"--from", "2024-01-01"} << true << 2 << ""
                                                 << QStringList {} << QStringList {"--export FILE", "Usage:"};
        QTest::newRow("--help") << QStringList {"--help"} << false << 0 << ""
                                << QStringList {"Usage:", "--export FILE", "window"} << QStringList {};
        QTest::newRow("-h") << QStringList {"-h"} << false << 0 << "" << QStringList {"Usage:"} << QStringList {};
        // The export is complete and could run, but with --help nothing is written and the exit
        // code is 0.
        QTest::newRow("help wins") << QStringList {"--export", "@/out.csv", "--help"} << true << 0 << ""
                                   << QStringList {"Usage:"} << QStringList {};
        QTest::newRow("no arguments: the window")
            << QStringList {} << true << -1 << "" << QStringList {} << QStringList {};
        QTest::newRow("Qt's own options: the window")
            << QStringList {"-platform", "offscreen"} << true << -1 << "" << QStringList {} << QStringList {};
    }

    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, database);
        QFETCH(int, exitCode);
        QFETCH(QString, written);
        QFETCH(QStringList, inOut);
        QFETCH(QStringList, inErr);
        // The block ends the connection before the export opens the store.
        if (database) {
            sqlite::Db db = createRecordDb(dbPath());
            insertGenerated(db, 0, 3);
        }
        const QString here = dir_.path();
        // This path lies outside the test's folder on purpose: the store has to be found through
        // the folder passed to runExportCommand, not through the program's name.
        QStringList args {QStringLiteral("/opt/tarnwick/tarnwick")};
        for (const QString& arg : arguments)
            args << QString(arg).replace(QLatin1Char('@'), here);
        written.replace(QLatin1Char('@'), here);

        // The current folder belongs to the whole process. It is put back before the first check
        // on the result, since a failing check returns at once and would leave later tests in
        // "work".
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir_.filePath(QStringLiteral("work"))));
        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        const int code = runExportCommand(args, here, out, err);
        QDir::setCurrent(previous);

        QCOMPARE(code, exitCode);
        // The function that decides between command line and window must agree with the code
        // returned: true for 0, 1 and 2, false for -1.
        QCOMPARE(isCommandLineRequest(args), exitCode != -1);
        for (const QString& part : inOut)
            QVERIFY2(outText.contains(part), qPrintable(outText));
        for (const QString& part : inErr)
            QVERIFY2(errText.contains(part), qPrintable(errText));
        // Success and the window leave stderr empty, failures leave stdout empty, so a script can
        // tell results from complaints by the stream.
        if (exitCode == 0 || exitCode == -1)
            QVERIFY2(errText.isEmpty(), qPrintable(errText));
        else
            QVERIFY2(outText.isEmpty(), qPrintable(outText));
        if (exitCode == -1)
            QVERIFY(outText.isEmpty());

        // Only the chosen file may have appeared, and never a database.
        QStringList expected;
        if (database)
            expected << dbPath();
        if (!written.isEmpty())
            expected << written;
        QStringList found;
        for (const QString& sub : {here, dir_.filePath(QStringLiteral("work"))}) {
            // SQLite's side files, such as record.db-wal, may come and go with the connection and
            // are not counted. For the relative row, what remains is record.db and work/rel.CSV.
            for (const QString& name : QDir(sub).entryList(QDir::Files | QDir::Hidden))
                if (!name.startsWith(QLatin1String("record.db-")))
                    found << QDir(sub).filePath(name);
        }
        // Files are gathered folder by folder, so both lists are sorted before they are compared.
        found.sort();
        expected.sort();
        QCOMPARE(found, expected);
        if (!written.isEmpty())
            QCOMPARE(QFileInfo(written).size() > 0, true);
    }

    // A script's export is where the engineer may first see that a line of
    // tarnwick.ini is not used: said on stderr, and the export still runs.
    void unusedSettingLineIsSaidOnStderr()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 3);
        QFile ini(dir_.filePath(QStringLiteral("tarnwick.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[ui]\nlanguage=en\nlanguage zh\n");
        ini.close();
        const QString file = dir_.filePath(QStringLiteral("out.csv"));
        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        QCOMPARE(
            runExportCommand({QStringLiteral("tarnwick"), QStringLiteral("--export"), file}, dir_.path(), out, err), 0);
        QCOMPARE(
            errText,
            QStringLiteral("tarnwick: %1: line 3 is not used: it is neither name=value, a [section] nor a comment\n")
                .arg(QDir::toNativeSeparators(ini.fileName())));
        QVERIFY2(outText.contains(QStringLiteral("3 records")), qPrintable(outText));
        QVERIFY(QFileInfo(file).size() > 0);
    }

    // Rows whose time field holds no valid time are in no range: stdout says
    // what was written, stderr how many were left out; all records take them.
    void aRangeSaysWhatItLeftOut_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString said = QStringLiteral("tarnwick: 2 records without a valid time of reception were left out of "
                                            "the range; an export of all records includes them.\n");
        // The three generated records are in the range; the two rows without a valid time are
        // counted on stderr instead.
        QTest::newRow("--from") << QStringList {"--from", "2024-01-01"} << "Exported 3 records to " << said;
        // The end is included: seconds 0 and 1 are exported, second 2 is not. It is left out for
        // being later, so the message still counts 2.
        QTest::newRow("--to") << QStringList {"--to", "2024-01-01T00:00:01"} << "Exported 2 records to " << said;
        // Without a range the two odd rows are exported as well, 3 + 2 = 5, and stderr stays
        // empty.
        QTest::newRow("all records") << QStringList {} << "Exported 5 records to "
                                     << "";
    }

    void aRangeSaysWhatItLeftOut()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, out);
        QFETCH(QString, err);
        {
            sqlite::Db db = createRecordDb(dbPath());
            insertGenerated(db, 0, 3);
            // Another program's rows: within the range as text, but no time.
            insertRecord(db, {QStringLiteral("2024010100000"), 7, 0.5, 0, QStringLiteral("PASS"), 0});
            // Fourteen digits as in a valid time, but with a blank before them; the row above has
            // thirteen digits.
            insertRecord(db, {QStringLiteral(" 20240101000000"), 8, 0.5, 0, QStringLiteral("PASS"), 0});
        }
        QProcess program;
        startProgram(program, dir_.path(),
                     QStringList {"--export", dir_.filePath(QStringLiteral("out.csv"))} + arguments);
        QVERIFY(program.waitForFinished(60000));
        const QString outText = QString::fromUtf8(program.readAllStandardOutput());
        const QString errText = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == exitOk, qPrintable(errText));
        // The path of the file follows this text, so the start is compared.
        QVERIFY2(outText.startsWith(out), qPrintable(outText));
        QCOMPARE(errText, err);
    }

    void workbookCountsTheHoursOfItsRange_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The first three cells of the hour's row: the hour, then how many records passed and how
        // many failed.
        QTest::addColumn<QStringList>("hour");
        QTest::addColumn<QString>("withoutTime");
        // Starting at second 1 drops row 0, the failing one, which leaves two passes and no
        // failure.
        QTest::newRow("--from") << QStringList {"--from", "2024-01-01T00:00:01"}
                                << QStringList {"2024-01-01 00:00", "2", "0"} << "";
        QTest::newRow("all records") << QStringList {} << QStringList {"2024-01-01 00:00", "2", "1"}
                                     << "2 records without a valid time of reception are not counted in any hour.";
    }

    void workbookCountsTheHoursOfItsRange()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, hour);
        QFETCH(QString, withoutTime);
        {
            sqlite::Db db = createRecordDb(dbPath());
            // Row 0 fails, 1 and 2 pass.
            insertGenerated(db, 0, 3);
            // One of these rows passes and the other fails, so counting either by mistake would
            // change the expected 2 and 1 to 3 or 2.
            insertRecord(db, {QStringLiteral("2024010100000"), 7, 0.5, 0, QStringLiteral("PASS"), 0});
            insertRecord(db, {QStringLiteral(" 20240101000000"), 8, 0.5, 0, QStringLiteral("FAIL"), 0});
        }
        const QString out = dir_.filePath(QStringLiteral("out.xlsx"));
        QProcess program;
        startProgram(program, dir_.path(), QStringList {"--export", out} + arguments);
        QVERIFY(program.waitForFinished(60000));
        QVERIFY2(program.exitCode() == exitOk, program.readAllStandardError().constData());

        const XlsxWorkbook book(out);
        // value() gives an empty string when there is no second sheet, so the check fails with a
        // message instead of the test crashing.
        QCOMPARE(book.sheetNames().value(1), QStringLiteral("Yield by hour"));
        const XlsxSheet yield = book.sheet(1);
        // The heading and a single hour: records without a valid time get no row of their own.
        QCOMPARE(yield.rowCount(), 2);
        QCOMPARE(yield.rowTexts(1).mid(0, 3), hour);
        QCOMPARE(yield.cell(1, 5).value, withoutTime);
    }

    // A quit signal while a large export is written: the part-written file
    // goes, an older export stays, and the exit status is that of a failed export.
    void quitSignalLeavesNoPartFile_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void quitSignalLeavesNoPartFile()
    {
        QFETCH(int, signalNumber);
        {
            // Rows made as they are read, more than any machine writes in
            // the time the test takes to see the part file and signal.
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            // The view takes the place of a stored table, so the database stays tiny while the
            // export has ten million rows to read. The LIMIT is what ends the recursion.
            db.exec(
                "CREATE VIEW data AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 10000000) "
                "SELECT i AS id, '20240101000000' AS time, i AS reading0, 0.5 AS reading1, 2 AS reading2, "
                "'PASS' AS result, 3 AS reading4 FROM n");
        }
        const QString big = dir_.filePath(QStringLiteral("big.xlsx"));
        {
            // Stands at the target path before the export starts; finding it unchanged at the end
            // shows that a cancelled export never touched it.
            QFile older(big);
            QVERIFY(older.open(QIODevice::WriteOnly));
            older.write("older export");
        }
        QProcess program;
        startProgram(program, dir_.path(), {"--export", big});
        // Also ends when the program does, so an early failure is reported at once with its stderr
        // and not after two minutes.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !filesIn(dir_.path(), "big.xlsx.*.part").isEmpty() || program.state() == QProcess::NotRunning;
            },
            120000));
        // Has to come before kill: once the process has ended, processId() is 0, and kill with 0
        // would signal the test's own process group.
        QVERIFY2(program.state() == QProcess::Running, program.readAllStandardError().constData());
        QCOMPARE(::kill(pid_t(program.processId()), signalNumber), 0);
        QVERIFY(program.waitForFinished(120000));
        const QString errText = QString::fromUtf8(program.readAllStandardError());
        // A process that dies of the signal itself is reported as a crash, so this holds only if
        // the program catches the signal and exits by itself.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), int(exitExportFailed));
        QCOMPARE(errText, QStringLiteral("tarnwick: Export cancelled; no file was written.\n"));
        QCOMPARE(filesIn(dir_.path(), "*.part"), QStringList());
        QCOMPARE(readAll(big), QByteArray("older export"));
    }

    // A user who may read the store and its folder but not write there
    // (another account, a read-only share or medium): the export works
    // wherever SQLite can read the file safely, and says why where it cannot.
    // Root writes wherever the mode bits say no, so root runs it as nobody.
    void exportsAStoreItMayOnlyRead_data()
    {
        QTest::addColumn<QString>("folder"); // of the program and its store
        // Empty for no writer, "shared" for one in the normal locking mode, "exclusive" for one in
        // SQLite's exclusive mode.
        QTest::addColumn<QString>("writer"); // who else has the store open
        QTest::addColumn<int>("rows"); // rows exported; -1 for none
        QTest::newRow("no one: read as a file that does not change") << "station"
                                                                     << "" << 100;
        // In a URI, "#" would start the fragment, "?" the query, and "%41" would be read as "A";
        // unescaped, the path would lead to another file.
        QTest::newRow("no one, in a folder whose name a URI would read") << "line #2 ?a=b %41"
                                                                         << "" << 100;
        // 100 records put in first plus 50 that the open writer has added.
        QTest::newRow("a writer: read with its log") << "station"
                                                     << "shared" << 150;
        QTest::newRow("a writer that shares no memory: in use") << "station"
                                                                << "exclusive" << -1;
    }

    void exportsAStoreItMayOnlyRead()
    {
        QFETCH(QString, folder);
        QFETCH(QString, writer);
        QFETCH(int, rows);
        // Root is not stopped by mode bits, so the read-only folder would prove nothing without
        // the change of user.
        const bool asNobody = ::geteuid() == 0;
        if (asNobody && (!::getpwnam("nobody") || QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty()))
            QSKIP("running as root, with no user nobody or no runuser to run the export as");
        // The store's folder becomes read-only, so the export needs a second folder it can write
        // to.
        QTemporaryDir base, output;
        QVERIFY(base.isValid() && output.isValid());
        QVERIFY(QDir(base.path()).mkdir(folder));
        const QString store = base.filePath(folder);
        const QString db = QDir(store).filePath(QStringLiteral("record.db"));
        {
            sqlite::Db made = createRecordDb(db);
            insertGenerated(made, 0, 100);
        }
        // Must happen while the folder can still be written to; startProgram then finds the copy
        // and makes none.
        QVERIFY(!RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), store).isEmpty());
        // Declared outside the block below so that the writer's connection stays open while the
        // program runs.
        sqlite::Db other;
        if (!writer.isEmpty()) {
            other = sqlite::Db::open(db, sqlite::Db::Mode::ReadWrite);
            // Keeps SQLite from moving the log into record.db by itself, so the 50 new rows stay
            // in record.db-wal and an export that ignores the log would come out short.
            other.exec("PRAGMA wal_autocheckpoint = 0");
            // Must precede the first access in this connection: only then does SQLite keep the
            // index of the log in its own memory and create no -shm file.
            if (writer == QLatin1String("exclusive"))
                other.exec("PRAGMA locking_mode = EXCLUSIVE");
            insertGenerated(other, 100, 50);
            // These two checks are on the setup: the log exists, and the -shm file exists just for
            // the shared writer.
            QVERIFY(QFileInfo::exists(db + QStringLiteral("-wal")));
            QCOMPARE(QFileInfo::exists(db + QStringLiteral("-shm")), writer == QLatin1String("shared"));
        }
        const QStringList before = filesIn(store, QStringLiteral("*"));
        const QString out = output.filePath(QStringLiteral("records.csv"));
        const auto readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::ExeOther;
        // QTemporaryDir gives access to its owner alone; without this, nobody could not even pass
        // through to the store.
        QVERIFY(QFile::setPermissions(base.path(), readOnly | QFile::WriteOwner));
        QVERIFY(
            QFile::setPermissions(output.path(), readOnly | QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
        QVERIFY(QFile::setPermissions(store, readOnly));
        // Runs on every way out, failed checks included. Being declared last of the three, it goes
        // before the writer closes and before base deletes its content, both of which need a
        // writable folder.
        auto writable = qScopeGuard([&] { QFile::setPermissions(store, readOnly | QFile::WriteOwner); });
        QProcess program;
        startProgram(program, store, {"--export", out}, asNobody);
        QVERIFY(program.waitForFinished(60000));
        const QString errText = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        if (rows < 0) {
            QCOMPARE(program.exitCode(), int(exitExportFailed));
            QCOMPARE(errText,
                     QStringLiteral("tarnwick: %1 is in use by another program, and this folder is not "
                                    "writable for you, so it cannot be read safely: copy record.db first, "
                                    "together with record.db-wal if it is there, to a folder you may write "
                                    "and export it there, or export once the other program has ended.\n")
                         .arg(QDir::toNativeSeparators(db)));
            // A refused export leaves nothing behind, not even a part file.
            QCOMPARE(filesIn(output.path(), QStringLiteral("*")), QStringList());
        } else {
            QVERIFY2(program.exitCode() == exitOk, qPrintable(errText));
            QVERIFY2(errText.isEmpty(), qPrintable(errText));
            // Trimming removes the final line break, which would otherwise give an empty last line
            // and a count one too high.
            const QList<QByteArray> lines = readAll(out).trimmed().split('\n');
            // One line more than the records, for the heading.
            QCOMPARE(lines.size(), rows + 1);
            // The numbering starts at 0, so the last row holds 99 or, with the writer's rows, 149;
            // this shows that the rows from the log are there and come last.
            QCOMPARE(lines.last().split(',').value(1), QByteArray::number(rows - 1)); // reading0 of the last row
            QCOMPARE(filesIn(output.path(), QStringLiteral("*")), QStringList {"records.csv"});
        }
        // Reading must leave the store's folder as it was, with no side file added or removed.
        QCOMPARE(filesIn(store, QStringLiteral("*")), before);
    }
};

// Runs without a GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(ExportCommandTest)
#include "test_export_command.moc"
