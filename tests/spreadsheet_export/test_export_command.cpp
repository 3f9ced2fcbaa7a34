#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include "export_command.h"
#include "record_fixture.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

class ExportCommandTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }

private slots:
    void init()
    {
        QDir dir(dir_.path());
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (QFileInfo(dir.filePath(name)).isDir())
                QDir(dir.filePath(name)).removeRecursively();
            else
                QFile::remove(dir.filePath(name));
        }
        QVERIFY(dir.mkdir(QStringLiteral("work")));
    }

    void exitCodes_data()
    {
        // "@" in an argument stands for the test's folder; the program's
        // folder is "@", the current folder "@/work".
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("database");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("written");     // file expected afterwards, "" for none
        QTest::addColumn<QStringList>("inOut");
        QTest::addColumn<QStringList>("inErr");

        QTest::newRow("xlsx") << QStringList{"--export", "@/out.xlsx"} << true << 0 << "@/out.xlsx"
                              << QStringList{"3 records", "out.xlsx"} << QStringList{};
        QTest::newRow("csv, --export=FILE") << QStringList{"--export=@/out.csv"} << true << 0 << "@/out.csv"
                                            << QStringList{"out.csv"} << QStringList{};
        QTest::newRow("FILE relative to the current folder") << QStringList{"--export", "rel.CSV"} << true << 0
                                                             << "@/work/rel.CSV" << QStringList{"rel.CSV"} << QStringList{};
        QTest::newRow("no database") << QStringList{"--export", "@/out.xlsx"} << false << 1 << ""
                                     << QStringList{} << QStringList{"record.db"};
        QTest::newRow("unwritable folder") << QStringList{"--export", "@/missing/out.xlsx"} << true << 1 << ""
                                           << QStringList{} << QStringList{"missing", "No such file or directory"};
        QTest::newRow("folder is a file") << QStringList{"--export", "@/record.db/out.csv"} << true << 1 << ""
                                          << QStringList{} << QStringList{"Not a directory"};
        QTest::newRow("unknown extension") << QStringList{"--export", "@/out.ods"} << true << 2 << ""
                                           << QStringList{} << QStringList{"out.ods", ".xlsx", ".csv", "Usage:"};
        QTest::newRow("missing FILE") << QStringList{"--export"} << true << 2 << "" << QStringList{}
                                      << QStringList{"--export", "Usage:"};
        QTest::newRow("empty FILE") << QStringList{"--export="} << true << 2 << "" << QStringList{}
                                    << QStringList{"--export", "Usage:"};
        QTest::newRow("--export twice") << QStringList{"--export", "@/a.csv", "--export", "@/b.csv"} << true << 2 << ""
                                        << QStringList{} << QStringList{"once"};
        QTest::newRow("extra argument") << QStringList{"--export", "@/a.csv", "more"} << true << 2 << ""
                                        << QStringList{} << QStringList{"more", "Usage:"};
        QTest::newRow("unknown option beside --export") << QStringList{"--export", "@/a.csv", "--frobnicate"} << true << 2
                                                        << "" << QStringList{} << QStringList{"--frobnicate", "Usage:"};
        // Options that are not the program's own are Qt's: the window starts.
        QTest::newRow("another option: the window") << QStringList{"--frobnicate"} << true << -1 << "" << QStringList{}
                                                    << QStringList{};
        QTest::newRow("Qt's options with two dashes: the window")
            << QStringList{"--platform", "offscreen", "--reverse"} << true << -1 << "" << QStringList{} << QStringList{};
        QTest::newRow("-stylesheet holds an h: the window") << QStringList{"-stylesheet", "a.qss"} << true << -1 << ""
                                                             << QStringList{} << QStringList{};
        QTest::newRow("a file name alone: the window") << QStringList{"notes.csv"} << true << -1 << "" << QStringList{}
                                                       << QStringList{};
        QTest::newRow("-export") << QStringList{"-export", "@/out.csv"} << true << 0 << "@/out.csv"
                                 << QStringList{"3 records"} << QStringList{};
        QTest::newRow("-?") << QStringList{"-?"} << false << 0 << "" << QStringList{"Usage:"} << QStringList{};
        QTest::newRow("--help tells of the range") << QStringList{"--help"} << false << 0 << ""
                                                   << QStringList{"--from TIME", "--to TIME", "yyyy-mm-ddThh:mm:ss",
                                                                  "end for --to", "whole day"}
                                                   << QStringList{};
        // The records are one second apart from 2024-01-01 00:00:00.
        QTest::newRow("--from") << QStringList{"--export", "@/out.csv", "--from", "2024-01-01T00:00:01"} << true << 0
                                << "@/out.csv" << QStringList{"2 records"} << QStringList{};
        QTest::newRow("--to, both ends included") << QStringList{"--export=@/out.csv", "--from=2024-01-01T00:00:01",
                                                                 "--to=2024-01-01T00:00:01"}
                                                  << true << 0 << "@/out.csv" << QStringList{"1 record "} << QStringList{};
        QTest::newRow("a date alone is the whole day")
            << QStringList{"--export", "@/out.xlsx", "--from", "2024-01-01", "--to", "2024-01-01"} << true << 0
            << "@/out.xlsx" << QStringList{"3 records"} << QStringList{};
        QTest::newRow("no records in range") << QStringList{"--export", "@/out.csv", "--to", "2023-12-31"} << true << 0
                                             << "@/out.csv" << QStringList{"0 records"} << QStringList{};
        QTest::newRow("impossible date") << QStringList{"--export", "@/out.csv", "--from", "2024-02-30"} << true << 2
                                         << "" << QStringList{} << QStringList{"--from", "2024-02-30", "Usage:"};
        QTest::newRow("--from after --to") << QStringList{"--export", "@/out.csv", "--from", "2024-01-02", "--to",
                                                          "2024-01-01"}
                                           << true << 2 << "" << QStringList{} << QStringList{"after", "Usage:"};
        QTest::newRow("--to without a value") << QStringList{"--export", "@/out.csv", "--to"} << true << 2 << ""
                                              << QStringList{} << QStringList{"--to", "yyyy-mm-dd", "Usage:"};
        QTest::newRow("empty --from") << QStringList{"--export", "@/out.csv", "--from="} << true << 2 << ""
                                      << QStringList{} << QStringList{"--from", "Usage:"};
        QTest::newRow("--from twice") << QStringList{"--export", "@/out.csv", "--from", "2024-01-01", "--from",
                                                     "2024-01-02"}
                                      << true << 2 << "" << QStringList{} << QStringList{"--from", "once"};
        QTest::newRow("--from without --export") << QStringList{"--from", "2024-01-01"} << true << 2 << ""
                                                 << QStringList{} << QStringList{"--export FILE", "Usage:"};
        QTest::newRow("--help") << QStringList{"--help"} << false << 0 << "" << QStringList{"Usage:", "--export FILE", "window"}
                                << QStringList{};
        QTest::newRow("-h") << QStringList{"-h"} << false << 0 << "" << QStringList{"Usage:"} << QStringList{};
        QTest::newRow("help wins") << QStringList{"--export", "@/out.csv", "--help"} << true << 0 << ""
                                   << QStringList{"Usage:"} << QStringList{};
        QTest::newRow("no arguments: the window") << QStringList{} << true << -1 << "" << QStringList{} << QStringList{};
        QTest::newRow("Qt's own options: the window") << QStringList{"-platform", "offscreen"} << true << -1 << ""
                                                      << QStringList{} << QStringList{};
    }

    void exitCodes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, database);
        QFETCH(int, exitCode);
        QFETCH(QString, written);
        QFETCH(QStringList, inOut);
        QFETCH(QStringList, inErr);
        if (database) {
            sqlite::Db db = createRecordDb(dbPath());
            insertGenerated(db, 0, 3);
        }
        const QString here = dir_.path();
        QStringList args{QStringLiteral("/opt/tarnwick/tarnwick")};
        for (const QString& arg : arguments)
            args << QString(arg).replace(QLatin1Char('@'), here);
        written.replace(QLatin1Char('@'), here);

        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir_.filePath(QStringLiteral("work"))));
        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        const int code = runExportCommand(args, here, out, err);
        QDir::setCurrent(previous);

        QCOMPARE(code, exitCode);
        QCOMPARE(isCommandLineRequest(args), exitCode != -1);
        for (const QString& part : inOut)
            QVERIFY2(outText.contains(part), qPrintable(outText));
        for (const QString& part : inErr)
            QVERIFY2(errText.contains(part), qPrintable(errText));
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
            for (const QString& name : QDir(sub).entryList(QDir::Files | QDir::Hidden))
                if (!name.startsWith(QLatin1String("record.db-")))
                    found << QDir(sub).filePath(name);
        }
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
        QCOMPARE(runExportCommand({QStringLiteral("tarnwick"), QStringLiteral("--export"), file}, dir_.path(), out, err), 0);
        QCOMPARE(errText, QStringLiteral("tarnwick: %1: line 3 is not used: it is neither name=value, a [section] nor a comment\n")
                              .arg(QDir::toNativeSeparators(ini.fileName())));
        QVERIFY2(outText.contains(QStringLiteral("3 records")), qPrintable(outText));
        QVERIFY(QFileInfo(file).size() > 0);
    }
};

QTEST_GUILESS_MAIN(ExportCommandTest)
#include "test_export_command.moc"
