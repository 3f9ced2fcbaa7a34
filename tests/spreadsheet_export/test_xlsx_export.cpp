/*
 * Checks the record exporter from end to end: a test fills a SQLite table in a temporary folder,
 * runs the export on it, then opens the resulting workbook and compares cells, styles, sheets and
 * charts. Data passes only through the two files, the database and the workbook, whose paths the
 * tests share, so both are deleted before each test. The workbook holds one or more sheets of
 * records, then a sheet that counts PASS and FAIL by hour. That last sheet has one common check,
 * which several tests call with the hours and notes they expect.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "chart_reader.h"
#include "record_fixture.h"
#include "spreadsheet_export/record_export.h"
#include "xlsx_reader.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

namespace {

// Compared with the name read from the workbook; the chart test spells the same name out inside
// its cell references, so the two must change together.
const QString kYieldSheet = QStringLiteral("Yield by hour");

// One hour of the yield's sheet as the operator reads it.
struct HourRow {
    QString hour;
    // The counts are doubles because that is how a cell's number is read back. The yield is a
    // fraction from 0 to 1, not a percentage.
    double pass, fail, yield;
};

// The records of several hours, out of order, with a gap, and rows that no
// hour counts.
void insertHoursOfRecords(const sqlite::Db& db)
{
    // Hour 14 gets two PASS and two FAIL, hour 15 none, and hour 16 one PASS followed by a null
    // result and a lower-case one. The 1899 row is a valid time for the hours although the
    // records' sheet can only show it as text.
    const QVariantList rows[] = {
        {QStringLiteral("20240305140709"), QStringLiteral("PASS")},
        {QStringLiteral("20240305141500"), QStringLiteral("FAIL")},
        {QStringLiteral("20240305145959"), QStringLiteral("PASS")},
        {QStringLiteral("20240305160000"), QStringLiteral("PASS")},
        {QStringLiteral("20240305143000"), QStringLiteral("FAIL")},
        {QStringLiteral("abc"), QStringLiteral("PASS")},
        {QStringLiteral("20240305161000"), QVariant()},
        {QStringLiteral("20240305161100"), QStringLiteral("pass")},
        {QStringLiteral("18991231235959"), QStringLiteral("FAIL")},
    };
    // The values follow the table's field order after the id: time, reading0, reading1, reading2,
    // result, reading4. Only the time and the result vary, as the yield depends on nothing else.
    for (const QVariantList& row : rows)
        insertRecord(db, {row[0], 1, 1.0, 1, row[1], 1});
}

} // namespace

class XlsxExportTest : public QObject {
    Q_OBJECT

private:
    // One folder serves every test of the object and goes with it, so a file left by one test
    // would be seen by the next without init().
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }
    QString outPath() const { return dir_.filePath(QStringLiteral("record.xlsx")); }

    // The row limit includes the header, so 3 means two records on a sheet. A failed export is
    // only logged here, since QVERIFY returns without a value and cannot be used in a function
    // that returns one; the caller's checks on the workbook then have to show the failure.
    XlsxWorkbook exportWorkbook(std::uint64_t rowsPerSheet = kMaxRowsPerSheet)
    {
        ExportOptions options;
        options.rowsPerSheet = rowsPerSheet;
        const ExportResult result = exportRecords(dbPath(), outPath(), options);
        if (!result.ok())
            qWarning("%s", qPrintable(result.message));
        return XlsxWorkbook(outPath());
    }

    // The yield's sheet is the last; its hours, and the notes beside them.
    static void compareYieldSheet(const XlsxWorkbook& book, const QList<HourRow>& hours, const QStringList& notes)
    {
        // A failed check in this helper returns from the helper alone: the test is marked as
        // failed, but its caller carries on with the next statement.
        const int index = book.sheetCount() - 1;
        QCOMPARE(book.sheetNames().value(index), kYieldSheet);
        const XlsxSheet sheet = book.sheet(index);
        QVERIFY2(sheet.parseError.isEmpty(), qPrintable(sheet.parseError));
        // Only the first four columns are compared because the first note stands in this same row,
        // in column 5.
        QCOMPARE(sheet.rowTexts(0).mid(0, 4), (QStringList {"hour", "PASS", "FAIL", "yield"}));
        for (int c = 0; c < 4; ++c)
            QVERIFY(sheet.cell(0, c).isText());
        // The sheet's row count cannot give the number of hours, as the notes may reach further
        // down: with no hours and two notes, row 1 exists but has no hour. So the last row with a
        // filled column 0 is taken, which needs the rows in ascending order. The header leaves it
        // at 0 when there are no hours.
        int lastHourRow = 0;
        for (const auto& [row, cells] : sheet.rows.asKeyValueRange()) {
            if (cells.contains(0))
                lastHourRow = row;
        }
        // The header is row 0, so the last hour's row number equals the number of hours. A gap
        // between them would fail the text check in the loop below.
        QCOMPARE(lastHourRow, hours.size());
        for (int i = 0; i < hours.size(); ++i) {
            const int r = i + 1;
            QVERIFY(sheet.cell(r, 0).isText());
            QCOMPARE(sheet.cell(r, 0).value, hours[i].hour);
            QVERIFY(sheet.cell(r, 1).isNumber() && sheet.cell(r, 2).isNumber() && sheet.cell(r, 3).isNumber());
            QCOMPARE(sheet.cell(r, 1).number(), hours[i].pass);
            QCOMPARE(sheet.cell(r, 2).number(), hours[i].fail);
            // QCOMPARE compares doubles with a small relative tolerance, so a yield such as 1.0 /
            // 3 still matches after being written to the file and read back.
            QCOMPARE(sheet.cell(r, 3).number(), hours[i].yield);
            // The cell keeps the fraction and the format makes the percentage: 0.5 shows as 50.0%.
            QCOMPARE(book.numberFormat(sheet.cell(r, 3).style), QStringLiteral("0.0%"));
        }
        QStringList shownNotes;
        // Notes run down column 5 from the header's row, and the first missing cell ends them. A
        // note written after a gap would therefore be missing from the list and fail the
        // comparison.
        for (int r = 0; sheet.cell(r, 5).present; ++r)
            shownNotes << sheet.cell(r, 5).value;
        QCOMPARE(shownNotes, notes);
    }

private slots:
    // Qt Test calls this before every test function and again before every data row, so each row
    // of a data-driven test also starts with no files. Removing a file that is not there just
    // returns false.
    void init()
    {
        QFile::remove(dbPath());
        QFile::remove(outPath());
    }

    void headerAndCellsOfOneRecord()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20240305140709"), 257, 12.3, 2, QStringLiteral("PASS"), 16});
        // The readings are at the top of their range: 65535 is the largest 16-bit value and 6553.5
        // is the same number in tenths. The -1 checks that a sign survives.
        insertRecord(db, {QStringLiteral("20240305140710"), 0, 6553.5, 65535, QStringLiteral("FAIL"), -1});

        const ExportResult result = exportRecords(dbPath(), outPath());
        QVERIFY2(result.ok(), qPrintable(result.message));
        // The result counts records without the header, and sheets without the yield's: 2 and 1
        // here, though the workbook has two sheets and the first has three rows.
        QCOMPARE(result.rows, 2u);
        QCOMPARE(result.sheets, 1u);
        QVERIFY(zipIntact(outPath()));

        const XlsxWorkbook book(outPath());
        QCOMPARE(book.sheetNames(), (QStringList {"Sheet1", kYieldSheet}));
        const XlsxSheet sheet = book.sheet(0);
        QVERIFY2(sheet.parseError.isEmpty(), qPrintable(sheet.parseError));
        QCOMPARE(sheet.rowCount(), 3);

        // Field 0 is left out; the header carries the table's field names.
        QCOMPARE(sheet.rowTexts(0), (QStringList {"time", "reading0", "reading1", "reading2", "result", "reading4"}));
        for (int c = 0; c < 6; ++c)
            QVERIFY(sheet.cell(0, c).isText());

        const XlsxCell time = sheet.cell(1, 0);
        QVERIFY(time.isNumber());
        QCOMPARE(book.numberFormat(time.style), QStringLiteral("yyyy-mm-dd hh:mm:ss"));
        // Serial times count in days, so one second is about 0.0000116. The tolerance of 1e-9
        // allows for rounding but not for a time that is a second off.
        QVERIFY(qAbs(time.number() - excelSerial(2024, 3, 5, 14, 7, 9)) < 1e-9);

        const XlsxCell r0 = sheet.cell(1, 1), r1 = sheet.cell(1, 2), r2 = sheet.cell(1, 3);
        QVERIFY(r0.isNumber() && r1.isNumber() && r2.isNumber());
        QCOMPARE(r0.number(), 257.0);
        QCOMPARE(r1.number(), 12.3);
        QCOMPARE(r2.number(), 2.0);
        QVERIFY(sheet.cell(1, 4).isText());
        QCOMPARE(sheet.cell(1, 4).value, QStringLiteral("PASS"));
        QCOMPARE(sheet.cell(1, 5).number(), 16.0);

        QCOMPARE(sheet.cell(2, 2).number(), 6553.5);
        QCOMPARE(sheet.cell(2, 3).number(), 65535.0);
        QCOMPARE(sheet.cell(2, 4).value, QStringLiteral("FAIL"));
        QCOMPARE(sheet.cell(2, 5).number(), -1.0);
        // A plain number carries no date format.
        QVERIFY(book.numberFormat(r0.style) != book.numberFormat(time.style));
        // reading1 shows its tenth even when it is 0, so 45.0 does not read as 45 beside 45.6.
        QCOMPARE(book.numberFormat(r1.style), QStringLiteral("0.0"));
        QCOMPARE(book.numberFormat(sheet.cell(2, 2).style), QStringLiteral("0.0"));
        // Columns 1, 3 and 5 hold reading0, reading2 and reading4, which are whole numbers and
        // must not gain a decimal.
        for (int c : {1, 3, 5})
            QVERIFY(book.numberFormat(sheet.cell(1, c).style) != QStringLiteral("0.0"));

        // The time column is wide enough to show the date and time, not ####.
        QVERIFY(book.columnWidths(0).value(0) >= 19);
    }

    void timeTextThatIsNoTime_data()
    {
        QTest::addColumn<QVariant>("time");
        QTest::newRow("thirteen digits") << QVariant(QStringLiteral("2024030514070"));
        QTest::newRow("fifteen digits") << QVariant(QStringLiteral("202403051407099"));
        QTest::newRow("month 13") << QVariant(QStringLiteral("20241305140709"));
        QTest::newRow("30 February") << QVariant(QStringLiteral("20240230140709"));
        // 2023 is no leap year, so the day must be checked against the year and not just against a
        // fixed length of February.
        QTest::newRow("29 February of a common year") << QVariant(QStringLiteral("20230229000000"));
        QTest::newRow("hour 24") << QVariant(QStringLiteral("20240305240000"));
        QTest::newRow("minute 60") << QVariant(QStringLiteral("20240305146000"));
        QTest::newRow("second 60") << QVariant(QStringLiteral("20240305140760"));
        // A real date, but the day before Excel's calendar starts, so no serial number can stand
        // for it.
        QTest::newRow("before Excel's calendar") << QVariant(QStringLiteral("18991231235959"));
        QTest::newRow("letters") << QVariant(QStringLiteral("2024-03-05 14:0"));
        // Fourteen characters that Unicode counts as digits and that spell a valid time. Only
        // ASCII digits may make a time.
        QTest::newRow("Arabic-Indic digits") << QVariant(QStringLiteral("٢٠٢٤٠٣٠٥١٤٠٧٠٩"));
        // The space brings thirteen digits up to the right length of fourteen, so a check of the
        // length alone would let it through.
        QTest::newRow("leading space") << QVariant(QStringLiteral(" 2024030514070"));
    }

    void timeTextThatIsNoTime()
    {
        QFETCH(QVariant, time);
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {time, 1, 0.5, 2, QStringLiteral("PASS"), 3});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        const XlsxCell cell = sheet.cell(1, 0);
        QVERIFY(cell.isText());
        // The text must arrive unchanged, so the operator still sees what was stored. The reading
        // beside it is checked next, as a bad time must not spoil the rest of its row.
        QCOMPARE(cell.value, time.toString());
        QCOMPARE(sheet.cell(1, 1).number(), 1.0);
    }

    void leapDayAndLastSecondAreTimes()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20240229235959"), 1, 1.0, 1, QStringLiteral("PASS"), 1});
        insertRecord(db, {QStringLiteral("19000301000000"), 1, 1.0, 1, QStringLiteral("PASS"), 1});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        QVERIFY(sheet.cell(1, 0).isNumber());
        QVERIFY(qAbs(sheet.cell(1, 0).number() - excelSerial(2024, 2, 29, 23, 59, 59)) < 1e-9);
        QVERIFY(sheet.cell(2, 0).isNumber());
        // Excel counts a 29 February 1900 that never existed as day 60, so 1 March 1900 is 61.
        // Counting real days from 1 January 1900 as 1 would give 60.
        QCOMPARE(sheet.cell(2, 0).number(), 61.0);
    }

    void nullFieldsAreEmptyCells()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QVariant(), QVariant(), QVariant(), 4, QVariant(), QVariant()});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        QCOMPARE(sheet.rowCount(), 2);
        for (int c : {0, 1, 2, 4, 5})
            QVERIFY2(!sheet.cell(1, c).present, qPrintable(QString::number(c)));
        // The one value present stays in its own column: empty fields must not shift later ones to
        // the left.
        QCOMPARE(sheet.cell(1, 3).number(), 4.0);
    }

    void textIsNeverAFormulaOrNumber()
    {
        sqlite::Db db = createRecordDb(dbPath());
        // The result is text made of digits only, which must stay text and not turn into the
        // number 123.
        insertRecord(db, {QStringLiteral("=1+2"), 1, 1.0, 1, QStringLiteral("123"), 1});
        // The text already contains an entity. It must be escaped once on writing, so that it
        // reads back as the same five characters and not as a bare ampersand.
        insertRecord(db, {QStringLiteral("@SUM(A1)"), 1, 1.0, 1, QStringLiteral("<b>&amp;\"'</b>"), 1});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        QVERIFY2(sheet.parseError.isEmpty(), qPrintable(sheet.parseError));
        QVERIFY(sheet.cell(1, 0).isText());
        QCOMPARE(sheet.cell(1, 0).value, QStringLiteral("=1+2"));
        QVERIFY(sheet.cell(1, 4).isText());
        QCOMPARE(sheet.cell(1, 4).value, QStringLiteral("123"));
        QCOMPARE(sheet.cell(2, 4).value, QStringLiteral("<b>&amp;\"'</b>"));
    }

    void textBeyondExcelsCellLimitIsCut()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20240305140709"), 1, 1.0, 1, QString(40000, QLatin1Char('x')), 1});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        // 32767 characters is Excel's limit for a cell. The longer text is cut to exactly that,
        // not dropped, and the export still gives a readable sheet.
        QCOMPARE(sheet.cell(1, 4).value, QString(32767, QLatin1Char('x')));
    }

    void yieldByHour()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertHoursOfRecords(db);

        const XlsxWorkbook book = exportWorkbook();
        QCOMPARE(book.sheetNames(), (QStringList {"Sheet1", kYieldSheet}));
        // The records' sheet has every row, those no hour counts among them.
        QCOMPARE(book.sheet(0).rowCount(), 10);
        // Hour 14 has 2 PASS of 4, so 0.5. The row with "abc" is the one record without a time,
        // and the null and lower-case results are the two that are neither PASS nor FAIL. Hours
        // come out in order of time although the rows went in unordered.
        compareYieldSheet(
            book, {{"1899-12-31 23:00", 0, 1, 0.0}, {"2024-03-05 14:00", 2, 2, 0.5}, {"2024-03-05 16:00", 1, 0, 1.0}},
            {"Hours without a record of PASS or FAIL are left out.",
             "1 record without a valid time of reception is not counted in any hour.",
             "2 records whose result is neither PASS nor FAIL are not counted."});
    }

    void yieldOfARange()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertHoursOfRecords(db);
        insertRecord(db, {QStringLiteral("20240305150000"), 1, 1.0, 1, QStringLiteral("FAIL"), 1});

        ExportOptions options;
        // The upper end belongs to the range: the record at exactly 16:00:00 is counted, those at
        // 16:10 and 16:11 are not. The record at 14:07:09 falls before the lower end.
        options.range = {QStringLiteral("20240305141000"), QStringLiteral("20240305160000")};
        const ExportResult result = exportRecords(dbPath(), outPath(), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        // Inside the range are 14:15:00, 14:30:00, 14:59:59, 15:00:00 and 16:00:00. Hour 14 thus
        // keeps one PASS and two FAIL, a yield of a third.
        QCOMPARE(result.rows, 5u);
        // The row without a time is out of the range, not left out of an hour.
        compareYieldSheet(
            XlsxWorkbook(outPath()),
            {{"2024-03-05 14:00", 1, 2, 1.0 / 3}, {"2024-03-05 15:00", 0, 1, 0.0}, {"2024-03-05 16:00", 1, 0, 1.0}},
            {"Hours without a record of PASS or FAIL are left out."});
    }

    void timeFieldOfNumbersCountsByItsDigits()
    {
        {
            // The block closes this connection before the export opens the file. The table is made
            // by hand because its time field is declared INTEGER.
            sqlite::Db db = sqlite::Db::open(dbPath(), sqlite::Db::Mode::ReadWriteCreate);
            db.exec("CREATE TABLE data (id INTEGER PRIMARY KEY, time INTEGER, reading0 INTEGER, reading1 REAL, "
                    "reading2 INTEGER, result TEXT, reading4 INTEGER)");
            // SQLite's INTEGER affinity turns this text of digits into a number when it is stored.
            // The next row gives its time as bytes instead.
            insertRecord(db, {QStringLiteral("20240305140709"), 1, 1.0, 1, QStringLiteral("PASS"), 1});
            insertRecord(db, {QByteArray("20240305150709"), 1, 1.0, 1, QStringLiteral("FAIL"), 1});
        }
        const XlsxWorkbook book = exportWorkbook();
        // An unconverted 20240305140709 would be a number too, so it is the hours compared next
        // that show the digits were read as a date.
        QVERIFY(book.sheet(0).cell(1, 0).isNumber());
        compareYieldSheet(book, {{"2024-03-05 14:00", 1, 0, 1.0}, {"2024-03-05 15:00", 0, 1, 0.0}},
                          {"Hours without a record of PASS or FAIL are left out."});
    }

    void yieldCharts()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertHoursOfRecords(db);
        exportWorkbook();
        QVERIFY(zipIntact(outPath()));

        // The records' sheet stays without a drawing.
        QCOMPARE(chartsOfSheet(outPath(), 0), QStringList());
        const QStringList charts = chartsOfSheet(outPath(), 1);
        // The order matters below: the counts are the first chart and the yield the second.
        QCOMPARE(charts.size(), 2);
        const QByteArray types = zipEntry(outPath(), QStringLiteral("\\[Content_Types\\].xml"));
        // The package must declare the content type of every chart part. The search is for the
        // literal bytes, so it also fixes the order of the two attributes and the single space
        // between them.
        for (const QString& part : charts)
            QVERIFY2(types.contains(QStringLiteral("PartName=\"/%1\" "
                                                   "ContentType=\"application/vnd.openxmlformats-officedocument."
                                                   "drawingml.chart+xml\"")
                                        .arg(part)
                                        .toUtf8()),
                     qPrintable(part));

        // A sheet name with spaces must stand in single quotes in a cell reference.
        const QString sheet = QStringLiteral("'Yield by hour'!");
        // Cell references count rows from 1 and row 1 is the header, so the three hours of the
        // fixture are rows 2 to 4.
        const QString hours = sheet + QStringLiteral("$A$2:$A$4");
        const XlsxChart counts = readChart(outPath(), charts[0]);
        QVERIFY2(counts.parseError.isEmpty(), qPrintable(counts.parseError));
        QCOMPARE(counts.kind, QStringLiteral("barChart"));
        QCOMPARE(counts.barDirection, QStringLiteral("col"));
        QCOMPARE(counts.title, QStringLiteral("PASS and FAIL by hour"));
        QCOMPARE(counts.series.size(), 2);
        // A series takes its name from the header cell of its column, not from a text of its own.
        QCOMPARE(counts.series[0].name, sheet + QStringLiteral("$B$1"));
        QCOMPARE(counts.series[0].categories, hours);
        QCOMPARE(counts.series[0].values, sheet + QStringLiteral("$B$2:$B$4"));
        QCOMPARE(counts.series[1].name, sheet + QStringLiteral("$C$1"));
        QCOMPARE(counts.series[1].categories, hours);
        QCOMPARE(counts.series[1].values, sheet + QStringLiteral("$C$2:$C$4"));

        const XlsxChart yield = readChart(outPath(), charts[1]);
        QVERIFY2(yield.parseError.isEmpty(), qPrintable(yield.parseError));
        QCOMPARE(yield.kind, QStringLiteral("lineChart"));
        QCOMPARE(yield.title, QStringLiteral("Yield by hour"));
        QCOMPARE(yield.series.size(), 1);
        QCOMPARE(yield.series[0].name, sheet + QStringLiteral("$D$1"));
        QCOMPARE(yield.series[0].categories, hours);
        QCOMPARE(yield.series[0].values, sheet + QStringLiteral("$D$2:$D$4"));
        // The hours as text in the charts themselves: a reader that draws
        // from them labels each hour, not 1, 2, 3.
        const QStringList shownHours {"1899-12-31 23:00", "2024-03-05 14:00", "2024-03-05 16:00"};
        for (const XlsxChart& chart : {counts, yield}) {
            for (const ChartSeries& series : chart.series) {
                QCOMPARE(series.categoryKind, QStringLiteral("strRef"));
                QCOMPARE(series.categoryCache, shownHours);
            }
        }
    }

    void yieldWithoutAnHour()
    {
        sqlite::Db db = createRecordDb(dbPath());
        // A PASS alone is not enough: without a valid time the record belongs to no hour, and the
        // sheet is left with its header and notes.
        insertRecord(db, {QStringLiteral("abc"), 1, 1.0, 1, QStringLiteral("PASS"), 1});

        const XlsxWorkbook book = exportWorkbook();
        compareYieldSheet(book, {},
                          {"No record here has a valid time of reception and a result of PASS or FAIL.",
                           "1 record without a valid time of reception is not counted in any hour."});
        // A chart of no hours would point at no cells.
        QCOMPARE(chartsOfSheet(outPath(), 1), QStringList());
    }

    void hoursBeyondTheSheet()
    {
        sqlite::Db db = createRecordDb(dbPath());
        for (const char* time : {"20240305140000", "20240305150000", "20240305160000", "20240305170000"})
            insertRecord(db, {QString::fromLatin1(time), 1, 1.0, 1, QStringLiteral("PASS"), 1});

        // Two rows and the header on a sheet.
        const XlsxWorkbook book = exportWorkbook(3);
        // Four records at two to a sheet fill two sheets, and the yield's sheet makes three.
        QCOMPARE(book.sheetCount(), 3);
        // The row limit holds for the yield's sheet as well: of four hours the two earliest fit,
        // and a note counts the other two.
        compareYieldSheet(book, {{"2024-03-05 14:00", 1, 0, 1.0}, {"2024-03-05 15:00", 1, 0, 1.0}},
                          {"Hours without a record of PASS or FAIL are left out.",
                           "2 later hours did not fit on this sheet and are left out."});
        const QStringList charts = chartsOfSheet(outPath(), 2);
        QCOMPARE(charts.size(), 2);
        // The chart's range must end at the last hour written, row 3, and not run on over the
        // hours left out. Using value(0) gives an empty series instead of a crash if there is
        // none.
        QCOMPARE(readChart(outPath(), charts[1]).series.value(0).values, QStringLiteral("'Yield by hour'!$D$2:$D$3"));
    }

    void sheetBreaks_data()
    {
        QTest::addColumn<int>("rowsPerSheet");
        QTest::addColumn<int>("records");
        // Records expected on each sheet, without the header: five rows leave room for four
        // records. So 12 records fill three sheets with no empty fourth, and a 13th opens one.
        QTest::addColumn<QList<int>>("perSheet");
        QTest::newRow("12 rows, 5 per sheet") << 5 << 12 << QList<int> {4, 4, 4};
        QTest::newRow("13 rows, 5 per sheet") << 5 << 13 << QList<int> {4, 4, 4, 1};
        QTest::newRow("exactly one sheet") << 5 << 4 << QList<int> {4};
        // A table without records still gives one sheet, with the header alone.
        QTest::newRow("empty table") << 5 << 0 << QList<int> {0};
        QTest::newRow("smallest sheet") << 2 << 3 << QList<int> {1, 1, 1};
    }

    void sheetBreaks()
    {
        QFETCH(int, rowsPerSheet);
        QFETCH(int, records);
        QFETCH(QList<int>, perSheet);
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, records);

        ExportOptions options;
        options.rowsPerSheet = std::uint64_t(rowsPerSheet);
        const ExportResult result = exportRecords(dbPath(), outPath(), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, std::uint64_t(records));
        QCOMPARE(result.sheets, std::uint64_t(perSheet.size()));

        const XlsxWorkbook book(outPath());
        // The yield's sheet follows the records' sheets.
        QCOMPARE(book.sheetCount(), perSheet.size() + 1);
        const QStringList names = book.sheetNames();
        // A set drops duplicates, so its size equals the number of sheets only if no two share a
        // name.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), perSheet.size() + 1);
        QCOMPARE(names.last(), kYieldSheet);
        int n = 0; // rows continue across sheets without a gap or a repeat
        for (int s = 0; s < perSheet.size(); ++s) {
            const XlsxSheet sheet = book.sheet(s);
            QCOMPARE(sheet.rowCount(), perSheet[s] + 1);
            QCOMPARE(sheet.rowTexts(0),
                     (QStringList {"time", "reading0", "reading1", "reading2", "result", "reading4"}));
            // Here reading0 is the record's number, counted from 0. As n is not reset between
            // sheets, a record lost or repeated at a break shows at once.
            for (int r = 1; r <= perSheet[s]; ++r, ++n)
                QCOMPARE(sheet.cell(r, 1).number(), double(n));
        }
        QCOMPARE(n, records);

        // Every record in the hour, across the records' sheets: generated row n fails when n % 3 is 0.
        const XlsxSheet yield = book.sheet(book.sheetCount() - 1);
        if (records > 0) {
            QCOMPARE(yield.cell(1, 0).value, QStringLiteral("2024-01-01 00:00"));
            // (records + 2) / 3 rounds up, since row 0 fails too: of 13 records, rows 0, 3, 6, 9
            // and 12 fail, which is 15 / 3 = 5, and 8 pass.
            QCOMPARE(yield.cell(1, 1).number(), double(records - (records + 2) / 3));
            QCOMPARE(yield.cell(1, 2).number(), double((records + 2) / 3));
        }
        // All generated records fall in one hour, so there is no second one. This holds for the
        // empty table too, which has no hour at all.
        QVERIFY(!yield.cell(2, 0).present);
    }
};

// Runs the tests on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(XlsxExportTest)
#include "test_xlsx_export.moc"
