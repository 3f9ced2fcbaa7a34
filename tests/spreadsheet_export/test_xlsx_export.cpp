/*
 * Writes records into a SQLite database, exports them to an .xlsx workbook and reads that workbook
 * back to check its cells, number formats, column widths and split into sheets. The tests share
 * two fixed paths in one temporary folder, and both files are deleted before each test. Within a
 * test the order matters: insert the records, export, then open the workbook. Row 0 of a sheet is
 * the header, so the first record of a sheet is read at row 1.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include "record_fixture.h"
#include "spreadsheet_export/record_export.h"
#include "xlsx_reader.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

class XlsxExportTest : public QObject {
    Q_OBJECT

private:
    // Qt Test runs all test functions on one object, so this folder and what is in it outlive a
    // single test. That is why init() has to clear it.
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }
    QString outPath() const { return dir_.filePath(QStringLiteral("record.xlsx")); }

    // Returns a workbook, so QVERIFY cannot be used here: it leaves a failing function with a
    // plain return. A failed export therefore only prints its message, and the caller's checks on
    // the cells have to catch it.
    XlsxWorkbook exportWorkbook(std::uint64_t rowsPerSheet = kMaxRowsPerSheet)
    {
        ExportOptions options;
        options.rowsPerSheet = rowsPerSheet;
        const ExportResult result = exportRecords(dbPath(), outPath(), options);
        if (!result.ok())
            qWarning("%s", qPrintable(result.message));
        return XlsxWorkbook(outPath());
    }

private slots:
    // Qt Test calls this before each test function and again before each data row. With the old
    // workbook gone, an export that writes nothing cannot pass on the file of an earlier case.
    void init()
    {
        QFile::remove(dbPath());
        QFile::remove(outPath());
    }

    void headerAndCellsOfOneRecord()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20240305140709"), 257, 12.3, 2, QStringLiteral("PASS"), 16});
        // Values at the edge: 65535 is the largest 16-bit number, 6553.5 is that number in tenths,
        // and -1 checks that a sign survives.
        insertRecord(db, {QStringLiteral("20240305140710"), 0, 6553.5, 65535, QStringLiteral("FAIL"), -1});

        const ExportResult result = exportRecords(dbPath(), outPath());
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, 2u);
        QCOMPARE(result.sheets, 1u);
        QVERIFY(zipIntact(outPath()));

        const XlsxWorkbook book(outPath());
        QCOMPARE(book.sheetCount(), 1);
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
        // The serial counts days, so one second is about 1.2e-5. A tolerance of 1e-9 is under a
        // tenth of a millisecond, which leaves room for rounding but not for a wrong second.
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
        for (int c : {1, 3, 5})
            QVERIFY(book.numberFormat(sheet.cell(1, c).style) != QStringLiteral("0.0"));

        // The time column is wide enough to show the date and time, not ####.
        QVERIFY(book.columnWidths(0).value(0) >= 19);
    }

    // Each row breaks the fourteen-digit time in its own way: wrong length, a field out of range,
    // a day the month lacks, or characters other than plain digits.
    void timeTextThatIsNoTime_data()
    {
        QTest::addColumn<QVariant>("time");
        QTest::newRow("thirteen digits") << QVariant(QStringLiteral("2024030514070"));
        QTest::newRow("fifteen digits") << QVariant(QStringLiteral("202403051407099"));
        QTest::newRow("month 13") << QVariant(QStringLiteral("20241305140709"));
        QTest::newRow("30 February") << QVariant(QStringLiteral("20240230140709"));
        QTest::newRow("29 February of a common year") << QVariant(QStringLiteral("20230229000000"));
        QTest::newRow("hour 24") << QVariant(QStringLiteral("20240305240000"));
        QTest::newRow("minute 60") << QVariant(QStringLiteral("20240305146000"));
        QTest::newRow("second 60") << QVariant(QStringLiteral("20240305140760"));
        QTest::newRow("before Excel's calendar") << QVariant(QStringLiteral("18991231235959"));
        QTest::newRow("letters") << QVariant(QStringLiteral("2024-03-05 14:0"));
        // Fourteen characters that QChar::isDigit accepts, so a check built on length and isDigit
        // would let them through.
        QTest::newRow("Arabic-Indic digits") << QVariant(QStringLiteral("٢٠٢٤٠٣٠٥١٤٠٧٠٩"));
        // Fourteen characters with the space, so the length alone does not give it away.
        QTest::newRow("leading space") << QVariant(QStringLiteral(" 2024030514070"));
    }

    // Text that is no valid time must come through unchanged as text, and the rest of its record
    // must still be exported.
    void timeTextThatIsNoTime()
    {
        QFETCH(QVariant, time);
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {time, 1, 0.5, 2, QStringLiteral("PASS"), 3});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        const XlsxCell cell = sheet.cell(1, 0);
        QVERIFY(cell.isText());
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
        // Excel counts a 29 February 1900 that never existed, so 1 March 1900 is 31 + 29 + 1 = 61.
        // Midnight adds no fraction.
        QCOMPARE(sheet.cell(2, 0).number(), 61.0);
    }

    void nullFieldsAreEmptyCells()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QVariant(), QVariant(), QVariant(), 4, QVariant(), QVariant()});

        const XlsxSheet sheet = exportWorkbook().sheet(0);
        QCOMPARE(sheet.rowCount(), 2);
        // A null must leave no cell at all, which differs from an empty text or a 0. Column 3
        // holds the only value of the row.
        for (int c : {0, 1, 2, 4, 5})
            QVERIFY2(!sheet.cell(1, c).present, qPrintable(QString::number(c)));
        QCOMPARE(sheet.cell(1, 3).number(), 4.0);
    }

    void textIsNeverAFormulaOrNumber()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("=1+2"), 1, 1.0, 1, QStringLiteral("123"), 1});
        // The text already contains an entity. It must be escaped once more in the XML, or the
        // reader would give back a bare & in place of &amp;.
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
        // Excel allows 32767 characters in a cell, so 7233 of the 40000 are dropped while the row
        // is still written.
        QCOMPARE(sheet.cell(1, 4).value, QString(32767, QLatin1Char('x')));
    }

    // rowsPerSheet includes the header, so 5 leaves room for 4 records: 13 records fill three
    // sheets and put 1 on a fourth.
    void sheetBreaks_data()
    {
        QTest::addColumn<int>("rowsPerSheet");
        QTest::addColumn<int>("records");
        QTest::addColumn<QList<int>>("perSheet");
        QTest::newRow("12 rows, 5 per sheet") << 5 << 12 << QList<int> {4, 4, 4};
        QTest::newRow("13 rows, 5 per sheet") << 5 << 13 << QList<int> {4, 4, 4, 1};
        QTest::newRow("exactly one sheet") << 5 << 4 << QList<int> {4};
        // An empty table still gives one sheet, holding just the header.
        QTest::newRow("empty table") << 5 << 0 << QList<int> {0};
        // A limit of 2 is the header and one record, the least that can hold any data.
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
        // Exports directly, not through exportWorkbook(), because the row and sheet counts in the
        // result are checked too.
        const ExportResult result = exportRecords(dbPath(), outPath(), options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, std::uint64_t(records));
        QCOMPARE(result.sheets, std::uint64_t(perSheet.size()));

        const XlsxWorkbook book(outPath());
        QCOMPARE(book.sheetCount(), perSheet.size());
        const QStringList names = book.sheetNames();
        // A set drops duplicates, so its size matches only if every sheet has its own name.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), perSheet.size());
        int n = 0; // rows continue across sheets without a gap or a repeat
        for (int s = 0; s < perSheet.size(); ++s) {
            const XlsxSheet sheet = book.sheet(s);
            QCOMPARE(sheet.rowCount(), perSheet[s] + 1);
            QCOMPARE(sheet.rowTexts(0),
                     (QStringList {"time", "reading0", "reading1", "reading2", "result", "reading4"}));
            // The generated records carry 0, 1, 2 and so on in reading0. With 4 records to a
            // sheet, row 1 of the second sheet must hold 4.
            for (int r = 1; r <= perSheet[s]; ++r, ++n)
                QCOMPARE(sheet.cell(r, 1).number(), double(n));
        }
        QCOMPARE(n, records);
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(XlsxExportTest)
#include "test_xlsx_export.moc"
