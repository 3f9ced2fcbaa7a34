#include <QTemporaryDir>
#include <QTest>

#include "record_export.h"
#include "record_fixture.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

namespace {

const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");
const QByteArray kHeader = QByteArrayLiteral("time,reading0,reading1,reading2,result,reading4\r\n");

} // namespace

class CsvExportTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }
    QString outPath() const { return dir_.filePath(QStringLiteral("record.csv")); }

    QByteArray exportCsv()
    {
        const ExportResult result = exportRecords(dbPath(), outPath());
        if (!result.ok())
            qWarning("%s", qPrintable(result.message));
        return readAll(outPath());
    }

private slots:
    void init()
    {
        QFile::remove(dbPath());
        QFile::remove(outPath());
    }

    void recordsAsTheRowWriterStoresThem()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20240305140709"), 257, 12.3, 2, QStringLiteral("PASS"), 16});
        insertRecord(db, {QStringLiteral("20240305140709"), 0, 6553.5, 65535, QStringLiteral("FAIL"), 0});
        insertRecord(db, {QStringLiteral("20240305140710"), -32768, 0.0, 1, QStringLiteral("FAIL"), 2147483647});

        const ExportResult result = exportRecords(dbPath(), outPath());
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(result.rows, 3u);
        QCOMPARE(readAll(outPath()), kBom + kHeader +
                                         "20240305140709,257,12.3,2,PASS,16\r\n"
                                         "20240305140709,0,6553.5,65535,FAIL,0\r\n"
                                         "20240305140710,-32768,0,1,FAIL,2147483647\r\n");
    }

    // Every text cell goes through the same quoting, whatever field holds it.
    void textCells_data()
    {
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
        QTest::newRow("spaces kept") << QStringLiteral("  a b  ") << QByteArray("  a b  ");
        QTest::newRow("semicolon") << QStringLiteral("a;b") << QByteArray("a;b");
        QTest::newRow("formula =") << QStringLiteral("=1+2") << QByteArray("\"'=1+2\"");
        QTest::newRow("formula +") << QStringLiteral("+1") << QByteArray("\"'+1\"");
        QTest::newRow("formula -") << QStringLiteral("-1") << QByteArray("\"'-1\"");
        QTest::newRow("formula @") << QStringLiteral("@SUM(A1:A2)") << QByteArray("\"'@SUM(A1:A2)\"");
        QTest::newRow("formula tab") << QStringLiteral("\t=1") << QByteArray("\"'\t=1\"");
        QTest::newRow("formula CR") << QStringLiteral("\r=1") << QByteArray("\"'\r=1\"");
        QTest::newRow("formula with quotes and commas")
            << QStringLiteral("=HYPERLINK(\"http://x\",\"y\")") << QByteArray("\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"");
        QTest::newRow("= inside is harmless") << QStringLiteral("a=b") << QByteArray("a=b");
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

        QCOMPARE(exportCsv(), kBom + kHeader + field + ",1,0.5,2," + field + ",3\r\n");
    }

    // Values stored in the REAL field (reading1) and, as stored, in the INTEGER field (reading0).
    void numbersInTheirShortestForm_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("tenths") << 3 << QVariant(12.3) << QByteArray("12.3");
        QTest::newRow("largest reading") << 3 << QVariant(6553.5) << QByteArray("6553.5");
        QTest::newRow("half") << 3 << QVariant(0.5) << QByteArray("0.5");
        QTest::newRow("whole REAL") << 3 << QVariant(16.0) << QByteArray("16");
        QTest::newRow("negative REAL") << 3 << QVariant(-0.1) << QByteArray("-0.1");
        QTest::newRow("17 digits") << 3 << QVariant(0.1 + 0.2) << QByteArray("0.30000000000000004");
        QTest::newRow("tiny") << 3 << QVariant(1e-7) << QByteArray("1e-07");
        QTest::newRow("NULL") << 3 << QVariant() << QByteArray("");
        QTest::newRow("negative INTEGER is no formula") << 2 << QVariant(qlonglong(-5)) << QByteArray("-5");
        QTest::newRow("64-bit INTEGER") << 2 << QVariant(qlonglong(9223372036854775807LL))
                                        << QByteArray("9223372036854775807");
        QTest::newRow("REAL in an INTEGER field") << 2 << QVariant(2.25) << QByteArray("2.25");
    }

    void numbersInTheirShortestForm()
    {
        QFETCH(int, position);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, field);
        sqlite::Db db = createRecordDb(dbPath());
        QVariantList record{QStringLiteral("20240305140709"), 1, 1, 2, QStringLiteral("PASS"), 3};
        record[position - 1] = value;
        insertRecord(db, record);

        QList<QByteArray> expected{"20240305140709", "1", "1", "2", "PASS", "3"};
        expected[position - 1] = field;
        QCOMPARE(exportCsv(), kBom + kHeader + expected.join(',') + "\r\n");
    }

    void emptyTableGivesTheHeader()
    {
        createRecordDb(dbPath());
        QCOMPARE(exportCsv(), kBom + kHeader);
    }

    void timeTextKeptAsItIs()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertRecord(db, {QStringLiteral("20241399999999"), 1, 1.0, 1, QStringLiteral("PASS"), 1});
        insertRecord(db, {QStringLiteral("00000101000000"), 1, 1.0, 1, QStringLiteral("PASS"), 1});

        QCOMPARE(exportCsv(), kBom + kHeader +
                                  "20241399999999,1,1,1,PASS,1\r\n"
                                  "00000101000000,1,1,1,PASS,1\r\n");
    }
};

QTEST_GUILESS_MAIN(CsvExportTest)
#include "test_csv_export.moc"
