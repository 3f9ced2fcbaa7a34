/*
 * Drives the whole main window from outside: a pseudo-terminal plays the instrument, and a SQLite
 * store in a temporary directory holds the records. Bytes written to the terminal pass through the
 * window into the store, and the checks read them back from the grid, the status line and a second
 * database connection. A helper answers and records message boxes, so warnings can be counted. The
 * tests put the store and the port mapping in place before they build the window and call Load().
 */
#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QSignalSpy>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "adodc.h"
#include "datagrid.h"
#include "export_job.h"
#include "message_boxes.h"
#include "mscomm.h"
#include "pty.h"
#include "receive_handler.h"
#include "sqlite_db.h"
#include "store.h"
#include "tarnwick.h"

using namespace tarnwick;
using tarnwick::test::MessageBoxAnswerer;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

// The order of the columns gives the numbers the tests use on the grid: id is 0, time 1, reading0
// to reading2 are 2 to 4, result is 5 and reading4 is 6. CREATE TABLE has no IF NOT EXISTS, so a
// directory can be seeded once.
void seedStore(const QString& dir, int rows)
{
    sqlite::Db db = sqlite::Db::open(storePath(dir), sqlite::Db::Mode::ReadWriteCreate);
    db.exec("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, reading1 REAL, "
            "reading2 INTEGER, result TEXT, reading4 INTEGER)");
    // The recursion counts i from 1 up to ?1, so 3 gives the rows 1, 2, 3. The WHERE ?1 > 0 in the
    // first SELECT is what makes 0 insert nothing; without it one row would always go in. A single
    // statement also means a single transaction, which keeps 20000 rows quick.
    sqlite::Stmt fill(db, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                                         "INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                                         "SELECT '20261222080000', 1, 0.1, 2, 'PASS', 3 FROM n"));
    fill.bind(1, std::int64_t(rows));
    fill.step();
}

// Counts over its own read-only connection, so it sees what has been committed to the file and not
// what the window's model believes.
std::int64_t rowsFromOutside(const QString& dir)
{
    sqlite::Db db = sqlite::Db::open(storePath(dir), sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt count(db, QStringLiteral("SELECT count(*) FROM data"));
    count.step();
    return count.columnInt64(0);
}

// A started window on a pseudo-terminal as Com 1, with its store in a
// temporary directory.
struct Started {
    // Members are destroyed in reverse order, so the window goes first, while its port, the box
    // helper and the directory still exist. com1 takes its path from instrument and must stay
    // below it.
    QTemporaryDir dir;
    Pty instrument;
    ScopedComPort com1 {1, instrument.slavePath()};
    MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;

    explicit Started(int seededRows = 0, const QByteArray& sentBeforeStart = QByteArray())
    {
        seedStore(dir.path(), seededRows);
        window = std::make_unique<Tarnwick>(dir.path());
        // Written before Load(), so the bytes are already waiting on the line when the window
        // starts.
        if (!sentBeforeStart.isEmpty())
            instrument.write(sentBeforeStart);
        window->Load();
        window->show();
    }
};

} // namespace

// Each slot builds its own window, terminal and directory, so no test depends on the rows or locks
// another one left.
class TestTarnwick : public QObject {
    Q_OBJECT

private slots:
    void normalStartShowsEverythingReady()
    {
        Started app(3, test::frame(9, 9, 9, 9, 9));
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Watches the model's signals from here on and turns an inconsistent row change into a
        // test failure.
        QAbstractItemModelTester tester(w.DataGrid1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        const QString caption = w.Label1->property("caption").toString();
        // The caption separates lines with carriage returns, the label's text with line feeds:
        // five separators give six lines, the last at index 5.
        QCOMPARE(caption.count(QChar(13)), 5);
        QVERIFY(!caption.contains(QChar(10)));
        QCOMPARE(caption.split(QChar(13)).first(), QStringLiteral("操作说明:"));
        QCOMPARE(w.Label1->text().split(u'\n').size(), 6);
        QCOMPARE(w.Label1->text().split(u'\n').at(5), QStringLiteral("5.点击<导出Excel>按钮即可另存为EXCEL文件."));

        QCOMPARE(w.DataGrid1->model()->rowCount(), 3);
        // Column 0 is the id, which the operator does not see.
        QVERIFY(w.DataGrid1->isColumnHidden(0));
        QCOMPARE(w.list232->count(), 4);
        QCOMPARE(w.list232->currentText(), QStringLiteral("Com 1"));
        QVERIFY(w.MSComm1->PortOpen());
        QCOMPARE(w.MSComm1->InBufferCount(), 0);
        // What the instrument sent before start-up was discarded, not stored.
        QTest::qWait(100);
        // The wait runs the event loop, so a frame that had slipped through would have shown up by
        // now as a fourth row.
        QCOMPARE(w.DataGrid1->model()->rowCount(), 3);
        QCOMPARE(app.boxes.count(), 0);
        QVERIFY(w.statusLine->text().contains(app.instrument.slavePath()));
        QVERIFY(w.statusLine->text().contains(QStringLiteral("记录 3 条")));
    }

    // 11085 by 7440 twips is 739 by 496 pixels, the status bar below it.
    void clientAreaIsTheFormsSize()
    {
        Started app(0);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // At 15 twips to the pixel, 11085 / 15 = 739 and 7440 / 15 = 496. The central widget is
        // measured because the window itself also contains the status bar.
        QCOMPARE(w.centralWidget()->size(), QSize(739, 496));
    }

    void frameReachesTheGridThroughTheBinding()
    {
        Started app(1);
        Tarnwick& w = *app.window;
        QAbstractItemModelTester tester(w.DataGrid1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(app.instrument.write(QByteArray::fromHex("fe01017b000200000010 00fd").replace(' ', "")));
        QTRY_COMPARE(w.DataGrid1->model()->rowCount(), 2);
        QAbstractItemModel* model = w.DataGrid1->model();
        // Readings are sent low byte first: 01 01 is 257, 7B 00 is 123 and shows as 12.3, 02 00 is
        // 2, 00 00 gives PASS and 10 00 is 16. Row 1 is the new one, after the seeded row 0.
        QCOMPARE(model->index(1, 2).data().toInt(), 257);
        QCOMPARE(model->index(1, 3).data().toDouble(), 12.3);
        QCOMPARE(model->index(1, 4).data().toInt(), 2);
        QCOMPARE(model->index(1, 5).data().toString(), QStringLiteral("PASS"));
        QCOMPARE(model->index(1, 6).data().toInt(), 16);
        QCOMPARE(model->index(1, 1).data().toString().size(), 14);
        // Not retried: once the grid shows the row, it must already be committed.
        QCOMPARE(rowsFromOutside(app.dir.path()), std::int64_t(2));
        QTRY_VERIFY(w.statusLine->text().contains(QStringLiteral("接收 1 帧")));
    }

    void deleteButtonEmptiesGridAndTable()
    {
        Started app(3);
        Tarnwick& w = *app.window;
        QAbstractItemModelTester tester(w.DataGrid1->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QTest::mouseClick(w.cmdProductDel, Qt::LeftButton);
        // Checked straight after the click, so the delete has to be complete when the button's
        // handler returns.
        QCOMPARE(w.DataGrid1->model()->rowCount(), 0);
        QVERIFY(w.DataGrid1->isColumnHidden(0));
        QCOMPARE(rowsFromOutside(app.dir.path()), std::int64_t(0));
        QCOMPARE(app.boxes.count(), 0);
        // Reception goes on after a delete.
        app.instrument.write(test::frame(5, 0, 0, 1, 0));
        QTRY_COMPARE(w.DataGrid1->model()->rowCount(), 1);
        // The fourth reading is 1, and anything but 0 there gives FAIL.
        QCOMPARE(w.DataGrid1->model()->index(0, 5).data().toString(), QStringLiteral("FAIL"));
    }

    void failedDeleteSaysWhyAndKeepsRows()
    {
        Started app(2);
        Tarnwick& w = *app.window;
        sqlite::Db other = sqlite::Db::open(storePath(app.dir.path()), sqlite::Db::Mode::ReadWrite);
        // Takes SQLite's write lock on a second connection, so the window's delete cannot start
        // and fails with the "locked" text checked below.
        other.exec("BEGIN IMMEDIATE");
        QTest::mouseClick(w.cmdProductDel, Qt::LeftButton);
        QTRY_COMPARE(app.boxes.count(), 1);
        QVERIFY(app.boxes.seen().at(0).text.contains(QStringLiteral("locked")));
        other.exec("ROLLBACK");
        QCOMPARE(w.DataGrid1->model()->rowCount(), 2);
        QCOMPARE(rowsFromOutside(app.dir.path()), std::int64_t(2));
    }

    void exportRunsWhileFramesArriveAndLosesNone()
    {
        // Enough rows to keep the export busy while the fifty frames come in.
        Started app(20000);
        Tarnwick& w = *app.window;
        QTest::mouseClick(w.cmdExport, Qt::LeftButton);
        auto* dialog = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"));
        QVERIFY(dialog);
        QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("record.xlsx"));
        const QString out = app.dir.filePath(QStringLiteral("records.xlsx"));
        // Attached before the dialogs are accepted, so the end of even a very fast export is not
        // missed.
        QSignalSpy finished(w.exportJob(), &spreadsheet::ExportJob::finished);
        dialog->selectFile(out);
        // QFileDialog declares accept() protected; through the QDialog base it can be called, and
        // the virtual call still reaches QFileDialog's own version.
        static_cast<QDialog*>(dialog)->accept();
        // Then which records: all of them, as offered.
        auto* range = w.findChild<QDialog*>(QStringLiteral("exportRangeDialog"));
        QVERIFY(range);
        range->accept();
        QVERIFY(w.exportJob()->isRunning());
        QVERIFY(!w.cmdExport->isEnabled());
        for (int i = 0; i < 50; ++i)
            app.instrument.write(test::frame(quint16(i), 0, 0, 0, 0));
        // Waiting runs the event loop, which also lets the window take in the frames meanwhile.
        // The signal carries a success flag and then a message.
        QVERIFY(finished.wait(60000));
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        QVERIFY(QFileInfo(out).size() > 0);
        // 20000 seeded rows plus 50 frames.
        QTRY_COMPARE(w.DataGrid1->model()->rowCount(), 20050);
        QCOMPARE(rowsFromOutside(app.dir.path()), std::int64_t(20050));
        QVERIFY(w.cmdExport->isEnabled());
        QTRY_COMPARE(app.boxes.count(), 1); // what was written, without blocking
    }

    void missingPortWarnsOnceAndTheWindowStaysUsable()
    {
        QTemporaryDir dir;
        Pty second;
        ScopedComPort com1(1, dir.filePath(QStringLiteral("no-such-device")));
        ScopedComPort com2(2, second.slavePath());
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.Load();
        w.show();
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen().at(0).title, QStringLiteral("警告"));
        QCOMPARE(boxes.seen().at(0).text, QStringLiteral("该端口不能正常使用,请确认后重新选择"));
        QCOMPARE(boxes.seen().at(0).buttons, 1);
        QVERIFY(!boxes.seen().at(0).hasIcon);
        QVERIFY(!w.MSComm1->PortOpen());
        QCOMPARE(w.list232->count(), 4);

        w.list232->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the
        // user, so the test emits it itself. Index 1 is Com 2, the port that works.
        emit w.list232->activated(1);
        QVERIFY(w.MSComm1->PortOpen());
        QCOMPARE(boxes.count(), 1);
        second.write(test::frame(1, 2, 3, 0, 5));
        QTRY_COMPARE(w.DataGrid1->model()->rowCount(), 1);
    }

    void unusableStoreWarnsAndLeavesThePortListEmpty()
    {
        QTemporaryDir dir;
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        QFile file(storePath(dir.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // These bytes lack the header of a SQLite file, so the store exists but cannot be read as
        // a database.
        file.write(QByteArray(8192, 'z'));
        file.close();
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.Load();
        w.show();
        QCOMPARE(boxes.count(), 1);
        const QStringList lines = boxes.seen().at(0).text.split(u'\n');
        QCOMPARE(boxes.seen().at(0).title, QStringLiteral("警告"));
        QCOMPARE(lines.at(0), QStringLiteral("数据库不能正常使用,请确认后重新启动本程序"));
        QCOMPARE(lines.at(1), storePath(dir.path()));
        QCOMPARE(lines.at(2), QStringLiteral("file is not a database"));
        // Com 1 leads to a working terminal here, so the empty list and the closed port come from
        // the store alone.
        QCOMPARE(w.list232->count(), 0);
        QVERIFY(!w.MSComm1->PortOpen());
        QVERIFY(w.statusLine->text().contains(QStringLiteral("数据库未打开")));
    }
};

QTEST_MAIN(TestTarnwick)
#include "test_tarnwick.moc"
