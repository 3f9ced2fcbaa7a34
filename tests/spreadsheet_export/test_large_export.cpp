/*
 * Exports a table of 1,048,600 records to a workbook and to CSV, and checks that memory stays
 * nearly flat and that the rows past the first sheet's limit continue on a second. initTestCase
 * builds the database once and both data rows read it. Memory is taken from the process's own
 * status file: the level before the export is set against the peak during it.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "record_fixture.h"
#include "spreadsheet_export/record_export.h"
#include "xlsx_reader.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

namespace {

// One row past what the first sheet takes, plus a few.
constexpr std::int64_t kRows = 1048600;

// Reads one figure from the process status. For "VmRSS:" a line such as "VmRSS:   1234 kB" loses
// its label and blanks, and the part before the next blank gives 1234. A field that is not there
// gives -1.
qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Lets VmHWM measure the peak from now on.
bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace

class LargeExportTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }

private slots:
    void initTestCase()
    {
        sqlite::Db db = createRecordDb(dbPath());
        // Row n holds reading n; made in SQL, which is much faster than binding a million rows.
        sqlite::Stmt fill(
            db,
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
                           "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                           "SELECT strftime('%Y%m%d%H%M%S', 1704067200 + i, 'unixepoch'), i, i / 10.0, i % 7, "
                           "CASE WHEN i % 3 = 0 THEN 'FAIL' ELSE 'PASS' END, 2 * i FROM n"));
        // Numbers run from 0 to the bound value minus one, so the last row holds reading 1048599.
        fill.bind(1, std::int64_t(kRows));
        fill.step();
        QCOMPARE(rowCount(db), kRows);
    }

    void millionRowsInFlatMemory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("xlsx") << "big.xlsx";
        QTest::newRow("csv") << "big.csv";
    }

    void millionRowsInFlatMemory()
    {
        QFETCH(QString, name);
        const QString out = dir_.filePath(name);
        const qint64 before = statusKiB("VmRSS:");
        // Reset after the starting level is read and before the export; otherwise the peak could
        // still be that of building the table or of the previous data row.
        const bool peakReset = resetPeak();
        qint64 sampledPeak = before;
        ExportOptions options;
        options.progress
            = [&](std::uint64_t, std::uint64_t) { sampledPeak = std::max(sampledPeak, statusKiB("VmRSS:")); };

        const ExportResult result = exportRecords(dbPath(), out, options);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, std::uint64_t(kRows));
        // Where the kernel's peak could not be reset, the highest of the samples taken at progress
        // reports stands in for it. It may miss a short rise between two reports.
        const qint64 peak = peakReset ? statusKiB("VmHWM:") : sampledPeak;
        qInfo("%s: memory grew by %lld KiB at most", qPrintable(name), peak - before);

        if (name.endsWith(QLatin1String(".xlsx"))) {
            QCOMPARE(result.sheets, 2u);
            const XlsxWorkbook book(out);
            // The records' two sheets, then the yield by hour.
            QCOMPARE(book.sheetCount(), 3);
            // The first sheet is full to Excel's last row.
            QVERIFY(zipEntryHead(out, QStringLiteral("xl/worksheets/sheet1.xml"), 1024)
                        .contains("<dimension ref=\"A1:F1048576\"/>"));
            const XlsxSheet second = book.sheet(1);
            // The first sheet's 1,048,576 rows include its header, so it takes 1,048,575 records.
            // The other 25 go to the second sheet under a header of their own, 26 rows in all.
            QCOMPARE(second.rowCount(), 1 + int(kRows - (kMaxRowsPerSheet - 1)));
            QCOMPARE(second.cell(0, 0).value, QStringLiteral("time"));
            // Readings count from 0, so the first record of the second sheet holds 1048575.
            QCOMPARE(second.cell(1, 1).number(), double(kMaxRowsPerSheet - 1));
            QCOMPARE(second.cell(second.rowCount() - 1, 1).number(), double(kRows - 1));
            // A row a second: 3,600 an hour, a third of them FAIL, and 1,000 in the last hour.
            const XlsxSheet yield = book.sheet(2);
            // Rounded up: 291 full hours and a last one of 1,000 rows make 292. The last begins 12
            // days and 3 hours after the start, at 03:00 on 13 January.
            constexpr int hours = int((kRows + 3599) / 3600);
            QCOMPARE(yield.rowCount(), 1 + hours);
            QCOMPARE(yield.rowTexts(1).mid(0, 3), (QStringList {"2024-01-01 00:00", "2400", "1200"}));
            QCOMPARE(yield.rowTexts(hours).mid(0, 3), (QStringList {"2024-01-13 03:00", "666", "334"}));
            double pass = 0, fail = 0;
            for (int r = 1; r <= hours; ++r) {
                pass += yield.cell(r, 1).number();
                fail += yield.cell(r, 2).number();
            }
            QCOMPARE(pass + fail, double(kRows));
            // Multiples of three from 0 to 1048599, which is a third of the rows rounded up:
            // 349,534.
            QCOMPARE(fail, double((kRows + 2) / 3));
        } else {
            QVERIFY(QFileInfo(out).size() > kRows * 30);
        }
        // Removed before the skip below, which leaves the function and would keep the big file for
        // the next data row.
        QFile::remove(out);

#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer keeps freed memory in quarantine; peak memory is not the program's own");
#else
        // Holding the table would take hundreds of MiB; streaming takes a few.
        QVERIFY2(peak - before < 64 * 1024, qPrintable(QStringLiteral("memory grew by %1 KiB").arg(peak - before)));
#endif
    }
};

QTEST_GUILESS_MAIN(LargeExportTest)
#include "test_large_export.moc"
