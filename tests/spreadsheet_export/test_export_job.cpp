/*
 * Runs exports through ExportJob, whose start returns before the work is done, and checks what
 * comes back through its progress and finished signals. A typical test makes a record database in
 * a temporary folder shared by the whole class, starts the job and lets QSignalSpy turn the event
 * loop until finished arrives with success, message and row count. It then reads the CSV file or
 * workbook back and compares it with the rows stored. init empties the folder between tests, so a
 * file found there comes from the test at hand.
 */
#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "record_fixture.h"
#include "spreadsheet_export/export_job.h"
#include "xlsx_reader.h"

using namespace tarnwick;
using namespace tarnwick::spreadsheet;
using namespace tarnwick::test;

class ExportJobTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString dbPath() const { return dir_.filePath(QStringLiteral("record.db")); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    QStringList filesBesideTheDatabase() const
    {
        // Hidden files are listed too, so a part file with a leading dot would not go unnoticed.
        QStringList names = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
        // The prefix also covers the files SQLite keeps beside an open database, such as
        // record.db-wal and record.db-shm.
        names.removeIf([](const QString& name) { return name.startsWith(QLatin1String("record.db")); });
        return names;
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so both rows of
    // cancelLeavesNoFile begin without a database or an output file.
    void init()
    {
        for (const QString& name : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(path(name));
    }

    void signalsArriveOnTheJobsThread()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10000);

        ExportJob job;
        QList<std::pair<quint64, quint64>> reports;
        bool offThread = false;
        connect(&job, &ExportJob::progress, this, [&](quint64 done, quint64 total) {
            offThread |= QThread::currentThread() != thread();
            reports.append({done, total});
        });
        connect(&job, &ExportJob::finished, this, [&] { offThread |= QThread::currentThread() != thread(); });
        QSignalSpy finished(&job, &ExportJob::finished);

        // start only sets the export going: isRunning must hold when it returns, and the outcome
        // comes later through finished.
        QVERIFY(job.start(dbPath(), path("out.xlsx")));
        QVERIFY(job.isRunning());
        QVERIFY(finished.wait(60000));

        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), true);
        QVERIFY2(finished[0][1].toString().contains(QLatin1String("out.xlsx")), qPrintable(finished[0][1].toString()));
        QCOMPARE(finished[0][2].value<quint64>(), 10000u);
        QVERIFY(!offThread);
        QVERIFY(!job.isRunning());
        QCOMPARE(job.result().status, ExportResult::Status::Done);
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), (std::pair<quint64, quint64> {10000, 10000}));
        const XlsxWorkbook book(path("out.xlsx"));
        QCOMPARE(book.sheet(0).rowCount(), 10001);
        // A row a second from midnight, a third of them FAIL: the hours the rows were read in.
        QCOMPARE(book.sheetNames().value(1), QStringLiteral("Yield by hour"));
        const XlsxSheet yield = book.sheet(1);
        QCOMPARE(yield.rowCount(), 4);
        // Rows 0 to 3599 fall in the first hour. Those divisible by three fail, which makes 1,200
        // FAIL and 2,400 PASS.
        QCOMPARE(yield.rowTexts(1).mid(0, 3), (QStringList {"2024-01-01 00:00", "2400", "1200"}));
        QCOMPARE(yield.rowTexts(2).mid(0, 3), (QStringList {"2024-01-01 01:00", "2400", "1200"}));
        // Rows 7200 to 9999 are left for the third hour: 2,800 rows, of which 934 are multiples of
        // three and 1,866 are not.
        QCOMPARE(yield.rowTexts(3).mid(0, 3), (QStringList {"2024-01-01 02:00", "1866", "934"}));
    }

    void oneExportAtATime()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 20000);

        ExportJob job;
        QSignalSpy finished(&job, &ExportJob::finished);
        QVERIFY(job.start(dbPath(), path("first.csv")));
        // A start during a running export is refused with false, and must neither create its file
        // nor disturb the first export.
        QVERIFY(!job.start(dbPath(), path("second.csv")));
        QVERIFY(finished.wait(60000));
        QVERIFY(finished[0][0].toBool());
        QVERIFY(!QFileInfo::exists(path("second.csv")));

        // The finished slot may start the next one at once.
        connect(
            &job, &ExportJob::finished, this, [&] { job.start(dbPath(), path("third.csv")); },
            Qt::SingleShotConnection);
        // The slot above is connected for a single call. If it stayed connected, the end of the
        // third export would start yet another.
        QVERIFY(job.start(dbPath(), path("second.csv")));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 60000);
        QVERIFY(finished[1][0].toBool() && finished[2][0].toBool());
        // The table did not change between the exports, so the files must match byte for byte.
        QCOMPARE(readAll(path("second.csv")), readAll(path("first.csv")));
        QCOMPARE(readAll(path("third.csv")), readAll(path("first.csv")));
    }

    // The job exports the range it is given, with the same guarantees.
    void timeRange()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 10000); // one second apart from 2024-01-01 00:00:00

        ExportJob job;
        QList<std::pair<quint64, quint64>> reports;
        connect(&job, &ExportJob::progress, this, [&](quint64 done, quint64 total) { reports.append({done, total}); });
        QSignalSpy finished(&job, &ExportJob::finished);
        // Both ends belong to the range, so 01:00:00 to 01:59:59 gives 3,600 rows.
        QVERIFY(job.start(dbPath(), path("hour.csv"), TimeRange {"20240101010000", "20240101015959"}));
        QVERIFY(finished.wait(60000));
        QVERIFY2(finished[0][0].toBool(), qPrintable(finished[0][1].toString()));
        QCOMPARE(finished[0][2].value<quint64>(), 3600u);
        QCOMPARE(reports.last(), (std::pair<quint64, quint64> {3600, 3600}));
        const QList<QByteArray> lines = readAll(path("hour.csv")).split('\n');
        // A generated row's first reading is its number, here also its offset in seconds: 01:00:00
        // is row 3600 and 01:59:59 is row 7199.
        QVERIFY(lines.value(1).startsWith("2024-01-01 01:00:00,3600,"));
        QVERIFY(lines.value(3600).startsWith("2024-01-01 01:59:59,7199,"));
        QCOMPARE(lines.size(), 3602); // header, 3600 rows, nothing after the last CRLF
    }

    void failureIsReported()
    {
        ExportJob job;
        QSignalSpy finished(&job, &ExportJob::finished);
        // start still returns true; that the database cannot be opened shows only in finished and
        // in result.
        QVERIFY(job.start(dbPath(), path("out.xlsx"))); // there is no database
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished[0][0].toBool(), false);
        QVERIFY(finished[0][1].toString().contains(QDir::toNativeSeparators(dbPath())));
        QCOMPARE(job.result().status, ExportResult::Status::Failed);
        QVERIFY(!QFileInfo::exists(dbPath()));
        QCOMPARE(filesBesideTheDatabase(), QStringList());
    }

    void cancelLeavesNoFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("xlsx") << "out.xlsx";
        QTest::newRow("csv") << "out.csv";
    }

    void cancelLeavesNoFile()
    {
        QFETCH(QString, name);
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 50000);

        ExportJob job;
        QSignalSpy finished(&job, &ExportJob::finished);
        QVERIFY(job.start(dbPath(), path(name)));
        // With 50,000 rows to write, the export should be far from done at this point. finished
        // still comes, carrying false.
        job.cancel();
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished[0][0].toBool(), false);
        QCOMPARE(job.result().status, ExportResult::Status::Cancelled);
        QCOMPARE(filesBesideTheDatabase(), QStringList());

        // A cancel does not stick to the next export.
        QVERIFY(job.start(dbPath(), path(name)));
        // The spy keeps the first signal, so the second export's is at index 1.
        QVERIFY(finished.wait(60000));
        QVERIFY(finished[1][0].toBool());
        QCOMPARE(finished[1][2].value<quint64>(), 50000u);
    }

    void destroyedWhileRunning()
    {
        sqlite::Db db = createRecordDb(dbPath());
        insertGenerated(db, 0, 50000);

        int finishedCount = 0;
        auto* job = new ExportJob;
        connect(job, &ExportJob::finished, this, [&] { ++finishedCount; });
        QVERIFY(job->start(dbPath(), path("out.xlsx")));
        delete job;
        // Delivers whatever the job may have left in the event queue, so that a late finished
        // would be counted.
        QCoreApplication::processEvents();
        QCOMPARE(finishedCount, 0);
        QCOMPARE(filesBesideTheDatabase(), QStringList());
    }

    // The window goes on storing records through its own connection while
    // the export reads: nothing is lost, the file is the table as it stood.
    void exportWhileTheWindowInsertsRows()
    {
        sqlite::Db db = createRecordDb(dbPath());
        constexpr int initial = 100000;
        // Numbered from 1, so that the nth row of the file must hold reading n.
        insertGenerated(db, 1, initial);

        ExportJob job;
        QSignalSpy finished(&job, &ExportJob::finished);
        std::int64_t inserted = 0;
        QList<std::int64_t> insertedAtProgress;
        // Each report notes how many rows had been inserted by then; growth between the first and
        // last report proves that inserting and exporting overlapped.
        connect(&job, &ExportJob::progress, this, [&] { insertedAtProgress.append(inserted); });
        QTimer frames;
        // A timer of zero fires whenever the event loop has nothing else waiting, so the inserts
        // fall between the job's signals.
        frames.setInterval(0);
        connect(&frames, &QTimer::timeout, this, [&] {
            insertRecord(db, generatedRecord(initial + 1 + inserted));
            ++inserted;
        });

        QVERIFY(job.start(dbPath(), path("out.csv")));
        frames.start();
        QVERIFY(finished.wait(120000));
        frames.stop();

        QVERIFY2(finished[0][0].toBool(), qPrintable(finished[0][1].toString()));
        // Rows were stored while the export was under way.
        QVERIFY(insertedAtProgress.size() >= 2);
        QVERIFY(insertedAtProgress.last() > insertedAtProgress.first());
        QCOMPARE(rowCount(db), initial + inserted);

        const quint64 exported = finished[0][2].value<quint64>();
        // The timer may store a few rows before the export takes its snapshot, so the count can
        // exceed 100,000 but not fall below it.
        QVERIFY(exported >= quint64(initial));
        QFile csv(path("out.csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        csv.readLine(); // header
        // The rows of the snapshot, in order, none missing or twice.
        quint64 n = 0;
        while (!csv.atEnd()) {
            const QList<QByteArray> fields = csv.readLine().split(',');
            ++n;
            if (fields.value(1).toULongLong() != n)
                QFAIL(qPrintable(
                    QStringLiteral("row %1 holds reading %2").arg(n).arg(QString::fromLatin1(fields.value(1)))));
        }
        QCOMPARE(n, exported);
    }
};

QTEST_GUILESS_MAIN(ExportJobTest)
#include "test_export_job.moc"
