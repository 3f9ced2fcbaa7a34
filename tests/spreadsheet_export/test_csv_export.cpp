/*
 * Checks the CSV export byte by byte against expected output. A test makes a record.db in a
 * temporary folder, stores rows through the fixture, runs exportRecords() and compares the file it
 * wrote with the byte order mark, the header and the expected lines. Two tests read the file back
 * instead, one with the small splitter below and one with Python's csv module, to show that quoted
 * fields keep their columns. The database and the CSV share fixed names in one folder, so init()
 * has to remove them between tests.
 */
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "record_fixture.h"
#include "spreadsheet_export/record_export.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

namespace {

// The UTF-8 byte order mark, expected once, ahead of the header.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");
const QByteArray kHeader = QByteArrayLiteral("time,reading0,reading1,reading2,result,reading4\r\n");

// Fields split on any of comma, semicolon and tab outside quotes; quotes
// taken off and doubled quotes made single. Lines end in CRLF.
QList<QList<QByteArray>> splitAsImport(const QByteArray& data)
{
    // A row is added here only when its CRLF is reached, so a last line without one is dropped and
    // the row count comes out one short.
    QList<QList<QByteArray>> rows;
    QList<QByteArray> row;
    QByteArray field;
    bool quoted = false;
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (quoted) {
            // A doubled quote has to be tested before a single one, or its first half would end
            // the quoted part. The second half is skipped, so "a""b" gives a"b.
            if (c == '"' && i + 1 < data.size() && data[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            // An opening quote adds nothing to the field; separators and line breaks after it are
            // kept as text until the closing quote.
            quoted = true;
        } else if (c == ',' || c == ';' || c == '\t') {
            row << field;
            field.clear();
        } else if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
            // The last field has no separator after it, so the line end has to close both the
            // field and the row. A CR or LF on its own falls through to the branch below and stays
            // in the field.
            row << field;
            field.clear();
            rows << row;
            row.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

} // namespace

// Holds the folder that the tests share. Qt Test calls the private slots as tests, except init()
// and the functions ending in _data, which supply the rows for the test of the same name.
class CsvExportTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }
    QString outPath() const { return dir_.filePath(QStringLiteral("record.csv")); }

    // A failed export is only logged here; the caller's comparison of the returned bytes is what
    // fails the test. The bytes are empty if no file was written.
    QByteArray exportCsv()
    {
        const ExportResult result = exportRecords(dbPath(), outPath());
        if (!result.ok())
            qWarning("%s", qPrintable(result.message));
        return readAll(outPath());
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so a row
    // neither adds to the previous row's table nor reads its CSV.
    void init()
    {
        QFile::remove(dbPath());
        QFile::remove(outPath());
    }

    void recordsAsTheRowWriterStoresThem()
    {
        // This connection stays open during the export, so the inserted rows can still be in the
        // write-ahead log and the export has to find them there.
        sqlite::Db db = createRecordDb(dbPath());
        // The first two rows share a time and are expected in the order of insertion. The readings
        // include zero, a negative number and large values, and the REAL reading 0.0 has to keep
        // its decimal.
        insertRecord(db, {QStringLiteral("20240305140709"), 257, 12.3, 2, QStringLiteral("PASS"), 16});
        insertRecord(db, {QStringLiteral("20240305140709"), 0, 6553.5, 65535, QStringLiteral("FAIL"), 0});
        insertRecord(db, {QStringLiteral("20240305140710"), -32768, 0.0, 1, QStringLiteral("FAIL"), 2147483647});

        const ExportResult result = exportRecords(dbPath(), outPath());
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, 3u);
        QCOMPARE(readAll(outPath()),
                 kBom + kHeader
                     + "2024-03-05 14:07:09,257,12.3,2,PASS,16\r\n"
                       "2024-03-05 14:07:09,0,6553.5,65535,FAIL,0\r\n"
                       "2024-03-05 14:07:10,-32768,0.0,1,FAIL,2147483647\r\n");
    }

    // Every text cell goes through the same quoting, whatever field holds it.
    void textCells_data()
    {
        // Two rules show in these rows: a text holding a separator, a quote or a line break is
        // quoted with its quotes doubled, and one that starts like a formula also gets an
        // apostrophe in front.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("plain") << QStringLiteral("PASS") << QByteArray("PASS");
        QTest::newRow("comma") << QStringLiteral("a,b") << QByteArray("\"a,b\"");
        QTest::newRow("quote") << QStringLiteral("say \"hi\"") << QByteArray("\"say \"\"hi\"\"\"");
        QTest::newRow("only a quote") << QStringLiteral("\"") << QByteArray("\"\"\"\"");
        QTest::newRow("line feed") << QStringLiteral("a\nb") << QByteArray("\"a\nb\"");
        QTest::newRow("carriage return") << QStringLiteral("a\rb") << QByteArray("\"a\rb\"");
        QTest::newRow("CRLF") << QStringLiteral("a\r\nb") << QByteArray("\"a\r\nb\"");
        QTest::newRow("empty text") << QString(QLatin1String("")) << QByteArray("\"\"");
        // Spaces at either end are no reason to quote, and they must not be trimmed.
        QTest::newRow("spaces kept") << QStringLiteral("  a b  ") << QByteArray("  a b  ");
        // Import dialogs split on tab and semicolon as well as on comma.
        QTest::newRow("semicolon") << QStringLiteral("a;b") << QByteArray("\"a;b\"");
        QTest::newRow("tab inside") << QStringLiteral("a\tb") << QByteArray("\"a\tb\"");
        QTest::newRow("tab last") << QStringLiteral("a\t") << QByteArray("\"a\t\"");
        // A spreadsheet may evaluate a cell that starts with one of these characters, even a
        // quoted one. The apostrophe makes it text, so =1+2 is expected as "'=1+2" with the
        // quotes.
        QTest::newRow("formula =") << QStringLiteral("=1+2") << QByteArray("\"'=1+2\"");
        QTest::newRow("formula +") << QStringLiteral("+1") << QByteArray("\"'+1\"");
        QTest::newRow("formula -") << QStringLiteral("-1") << QByteArray("\"'-1\"");
        QTest::newRow("formula @") << QStringLiteral("@SUM(A1:A2)") << QByteArray("\"'@SUM(A1:A2)\"");
        // Position decides: a leading tab brings the apostrophe as well as the quotes, whereas the
        // tab inside or at the end of the rows above brings quotes alone.
        QTest::newRow("formula tab") << QStringLiteral("\t=1") << QByteArray("\"'\t=1\"");
        QTest::newRow("formula CR") << QStringLiteral("\r=1") << QByteArray("\"'\r=1\"");
        // The apostrophe goes inside the outer quotes, and the quotes of the text itself are still
        // doubled.
        QTest::newRow("formula with quotes and commas") << QStringLiteral("=HYPERLINK(\"http://x\",\"y\")")
                                                        << QByteArray("\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"");
        QTest::newRow("= inside is harmless") << QStringLiteral("a=b") << QByteArray("a=b");
        // An apostrophe that is already in the text is neither doubled nor a reason to quote.
        QTest::newRow("apostrophe first") << QStringLiteral("'x") << QByteArray("'x");
        QTest::newRow("non-ASCII") << QStringLiteral("合格 µ") << QByteArray("合格 µ");
    }

    void textCells()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, field);
        sqlite::Db db = createRecordDb(dbPath());
        // The same text as the verdict and as the time: both are text fields.
        insertRecord(db, {text, 1, 0.5, 2, text, 3});

        // For =1+2 the line is "'=1+2",1,0.5,2,"'=1+2",3, with the same field at both ends of the
        // readings.
        QCOMPARE(exportCsv(), kBom + kHeader + field + ",1,0.5,2," + field + ",3\r\n");
    }

    // Values stored in the REAL field (reading1): its one decimal, never an
    // exponent; and, as stored, in the INTEGER field (reading0): shortest form.
    void numbersInTheirShortestForm_data()
    {
        // The position counts the six fields from 1, so 2 is reading0 and 3 is reading1.
        QTest::addColumn<int>("position");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("tenths") << 3 << QVariant(12.3) << QByteArray("12.3");
        QTest::newRow("largest reading") << 3 << QVariant(6553.5) << QByteArray("6553.5");
        QTest::newRow("half") << 3 << QVariant(0.5) << QByteArray("0.5");
        QTest::newRow("whole REAL") << 3 << QVariant(16.0) << QByteArray("16.0");
        QTest::newRow("zero") << 3 << QVariant(0.0) << QByteArray("0.0");
        QTest::newRow("negative REAL") << 3 << QVariant(-0.1) << QByteArray("-0.1");
        // The sum differs from 0.3 in binary floating point, and it takes 17 digits to write a
        // text that reads back as the same value.
        QTest::newRow("17 digits") << 3 << QVariant(0.1 + 0.2) << QByteArray("0.30000000000000004");
        // Plain decimals are expected in the REAL field; the same 1e-7 in the INTEGER field
        // further down keeps its exponent.
        QTest::newRow("tiny") << 3 << QVariant(1e-7) << QByteArray("0.0000001");
        QTest::newRow("large") << 3 << QVariant(1e20) << QByteArray("100000000000000000000.0");
        QTest::newRow("large with tenths") << 3 << QVariant(123456789012.5) << QByteArray("123456789012.5");
        QTest::newRow("tiny in the INTEGER field") << 2 << QVariant(1e-7) << QByteArray("1e-07");
        QTest::newRow("NULL") << 3 << QVariant() << QByteArray("");
        // The apostrophe is for text only: the stored text -1 gets one in textCells(), the number
        // -5 does not.
        QTest::newRow("negative INTEGER is no formula") << 2 << QVariant(qlonglong(-5)) << QByteArray("-5");
        // The largest signed 64-bit integer. A detour through double would round it to
        // 9223372036854775808.
        QTest::newRow("64-bit INTEGER") << 2 << QVariant(qlonglong(9223372036854775807LL))
                                        << QByteArray("9223372036854775807");
        // SQLite keeps 2.25 as a REAL value even in an INTEGER column, because converting it would
        // lose the fraction.
        QTest::newRow("REAL in an INTEGER field") << 2 << QVariant(2.25) << QByteArray("2.25");
    }

    void numbersInTheirShortestForm()
    {
        QFETCH(int, position);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, field);
        sqlite::Db db = createRecordDb(dbPath());
        QVariantList record {QStringLiteral("20240305140709"), 1, 1, 2, QStringLiteral("PASS"), 3};
        // Position 3 replaces record[2], and the same index is replaced in the expected fields
        // below.
        record[position - 1] = value;
        insertRecord(db, record);

        // The integer 1 bound for reading1 is expected as 1.0, since a REAL column turns integers
        // into floating point.
        QList<QByteArray> expected {"2024-03-05 14:07:09", "1", "1.0", "2", "PASS", "3"};
        expected[position - 1] = field;
        QCOMPARE(exportCsv(), kBom + kHeader + expected.join(',') + "\r\n");
    }

    void emptyTableGivesTheHeader()
    {
        // The returned Db is a temporary that is destroyed at the end of this statement; only the
        // file is needed here.
        createRecordDb(dbPath());
        QCOMPARE(exportCsv(), kBom + kHeader);
    }

    // A time the row writer stored is written as a date and time, which
    // spreadsheets read as one; any other text stays as it is.
    void timeText_data()
    {
        // Only 14 digits that form a real date and time are rewritten. Anything else has to come
        // out unchanged rather than be corrected or dropped.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("row writer's time") << "20241231235959" << QByteArray("2024-12-31 23:59:59");
        QTest::newRow("midnight") << "20240101000000" << QByteArray("2024-01-01 00:00:00");
        QTest::newRow("leap day") << "20240229120000" << QByteArray("2024-02-29 12:00:00");
        QTest::newRow("before 1900") << "18991231235959" << QByteArray("1899-12-31 23:59:59");
        QTest::newRow("month 13") << "20241399999999" << QByteArray("20241399999999");
        QTest::newRow("year 0") << "00000101000000" << QByteArray("00000101000000");
        // 2023 is no leap year, so the digits that are valid for 2024 above are no date here.
        QTest::newRow("no leap day") << "20230229120000" << QByteArray("20230229120000");
        QTest::newRow("second 60") << "20240101000060" << QByteArray("20240101000060");
        // One digit short of the stored form: the text must not be read as a time with a one-digit
        // second.
        QTest::newRow("13 digits") << "2024010100000" << QByteArray("2024010100000");
        QTest::newRow("already formatted") << "2024-01-01 00:00:00" << QByteArray("2024-01-01 00:00:00");
    }

    void timeText()
    {
        QFETCH(QString, stored);
        QFETCH(QByteArray, field);
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {stored, 1, 1.0, 1, QStringLiteral("PASS"), 1});

        QCOMPARE(exportCsv(), kBom + kHeader + field + ",1,1.0,1,PASS,1\r\n");
    }

    // LibreOffice's import splits on comma, semicolon and tab at once by
    // default, honouring quotes: every row keeps its six columns.
    void columnsHoldInAnImportThatSplitsOnTabAndSemicolon()
    {
        sqlite::Db db = createRecordDb(dbPath());
        // The third text mixes all three separators; the last needs no quotes and serves for
        // comparison.
        const QStringList texts {"a;b", "a\tb", "x;y\tz,w", "PASS"};
        for (const QString& text : texts)
            insertRecord(db, {text, 1, 0.5, 2, text, 3});
        exportCsv();

        // The byte order mark is cut off first, or it would become part of the first header field.
        const QList<QList<QByteArray>> rows = splitAsImport(readAll(outPath()).mid(kBom.size()));
        // The extra row is the header. A line break or separator that escaped its quotes would
        // change this count or the fields compared below.
        QCOMPARE(rows.size(), texts.size() + 1);
        for (qsizetype i = 0; i < texts.size(); ++i)
            QCOMPARE(rows[i + 1], (QList<QByteArray> {texts[i].toUtf8(), "1", "0.5", "2", texts[i].toUtf8(), "3"}));
    }

    // Python's csv module reads back what was stored, the time as a date and time.
    void pythonCsvReadsTheFields()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20240305140709"), 257, 45.0, 2, QStringLiteral("PASS"), 16});
        insertRecord(db, {QStringLiteral("20240305140710"), 0, 0.1, 65535, QStringLiteral("x;\ty,\"z\""), 0});
        exportCsv();

        QProcess process;
        // newline='' leaves the CRLF line ends to the csv module, and utf-8-sig removes the byte
        // order mark, without which the first field would not equal 'time'. strptime raises an
        // exception on a time in another form, which makes the exit code nonzero.
        process.start(python,
                      {QStringLiteral("-c"),
                       QStringLiteral("import csv, datetime, sys\n"
                                      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                      "    for row in csv.reader(f):\n"
                                      "        print(repr(row))\n"
                                      "        if row[0] != 'time':\n"
                                      "            datetime.datetime.strptime(row[0], '%Y-%m-%d %H:%M:%S')\n"),
                       outPath()});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        // Python's repr() shows the tab as a backslash and a t, hence the doubled backslash in
        // this literal.
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()),
                 QStringLiteral("['time', 'reading0', 'reading1', 'reading2', 'result', 'reading4']\n"
                                "['2024-03-05 14:07:09', '257', '45.0', '2', 'PASS', '16']\n"
                                "['2024-03-05 14:07:10', '0', '0.1', '65535', 'x;\\ty,\"z\"', '0']\n"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(CsvExportTest)
#include "test_csv_export.moc"
