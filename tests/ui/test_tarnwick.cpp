/*
 * Drives a whole Tarnwick window through its widgets, with a pseudo-terminal in the instrument's
 * place and the store in a temporary directory. Frames written to the terminal come in through the
 * serial line, become rows in the store and show up in the grid and the status line, and the tests
 * compare these ends with each other. Started sets up the usual window in a fixed order: store
 * seeded, window built, bytes sent, window started. The tests of a failed start build these parts
 * by hand. Whatever arrives through the event loop is waited for with the QTRY macros, while a
 * plain compare demands that the result is there already.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "db/sqlite_db.h"
#include "message_boxes.h"
#include "pty.h"
#include "record_table.h"
#include "serial/frame_receiver.h"
#include "serial/serial_line.h"
#include "spreadsheet_export/export_job.h"
#include "store/record_store.h"
#include "store/result_tally.h"
#include "ui/datagrid.h"
#include "ui/elided_label.h"
#include "ui/language.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::MessageBoxAnswerer;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

// Writes the store before a window exists; db goes out of scope at the return, so the window opens
// a file this function has finished with. With failEvery at n, every nth row is a FAIL: 8 rows
// with 4 give 2 FAIL, and the default 0 gives PASS rows only.
void seedStore(const QString& dir, int rows, int failEvery = 0)
{
    sqlite::Db db = sqlite::Db::open(storePath(dir), sqlite::Db::Mode::ReadWriteCreate);
    test::makeRecordTable(db);
    test::seedRecords(db, rows, failEvery);
}

// A started window on a pseudo-terminal as Com 1, with its store in a
// temporary directory. Com 1 is a link of the same name in every run, so the
// status line that shows it is the same too.
struct Started {
    // The order of these members matters, as they are built from the top down and destroyed from
    // the bottom up. The link needs the directory and the terminal, com1 needs the link, and the
    // window goes first, while its store, its port and the answerer of its boxes are still there.
    QTemporaryDir dir;
    Pty instrument;
    QString device {test::fixedLengthLink(dir.path(), 1, instrument)};
    ScopedComPort com1 {1, device};
    // Built before the window, so that a warning shown from within start() already finds its
    // answerer.
    MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;

    explicit Started(int seededRows = 0, const QByteArray& sentBeforeStart = QByteArray(), int failEvery = 0)
    {
        // The delete question is the test's to answer.
        boxes.leaveAlone(QStringLiteral("deleteQuestion"));
        seedStore(dir.path(), seededRows, failEvery);
        window = std::make_unique<Tarnwick>(dir.path());
        // Written before start(), so the bytes already lie in the terminal when the port is
        // opened. normalStartShowsEverythingReady relies on this to see them discarded.
        if (!sentBeforeStart.isEmpty())
            instrument.write(sentBeforeStart);
        window->start();
        window->show();
    }
};

// Null while no question is open. deleteAsksFirstAndReceptionGoesOn waits for that null to know
// that an answered question is gone.
QMessageBox* deleteQuestion(Tarnwick& w) { return w.findChild<QMessageBox*>(QStringLiteral("deleteQuestion")); }

// Clicks the delete button and answers its question.
void clickDelete(Tarnwick& w, bool confirm)
{
    QTest::mouseClick(test::cmdProductDel(w), Qt::LeftButton);
    QMessageBox* box = nullptr;
    QTRY_VERIFY((box = deleteQuestion(w)) && box->isVisible());
    // The confirming button is found by its object name, so its caption, which is a translated
    // text, plays no part.
    QAbstractButton* answer = confirm
        ? static_cast<QAbstractButton*>(box->findChild<QPushButton*>(QStringLiteral("confirmDelete")))
        : box->button(QMessageBox::Cancel);
    QVERIFY(answer);
    // Callers compare the grid's row count straight after this function without waiting, so the
    // delete has to be finished when click() returns.
    answer->click();
}

// The row drawn lowest in the grid's viewport, by what is painted there.
int lowestShownRow(const DataGrid& grid)
{
    // Column 1 is probed because column 0, the id, is hidden after a normal start and has no width
    // to hit; 2 pixels to the right of its edge lies inside the cell. The scan goes up pixel by
    // pixel: with rows drawn down to y = 149 in a viewport 200 high, 199 to 150 hit nothing and
    // 149 gives the row. A row only partly in view counts, and an empty grid gives -1.
    const int x = grid.columnViewportPosition(1) + 2;
    for (int y = grid.viewport()->height() - 1; y >= 0; --y) {
        const QModelIndex index = grid.indexAt(QPoint(x, y));
        if (index.isValid())
            return index.row();
    }
    return -1;
}

// The same probe as in lowestShownRow, one pixel below the top edge. With no row there the index
// is invalid and its row() is -1.
int topShownRow(const DataGrid& grid) { return grid.indexAt(QPoint(grid.columnViewportPosition(1) + 2, 1)).row(); }

// Frames paced like a slow transfer, each numbered in reading 0.
void sendNumbered(Pty& instrument, int from, int count, int gapMs)
{
    // qWait turns the event loop, so the window takes in frames during this loop and not only
    // after it. The number goes into a 16-bit reading, so from + count has to stay within 65536
    // for the numbers to remain distinct.
    for (int i = 0; i < count; ++i) {
        instrument.write(test::frame(quint16(from + i), 0, 0, 0, 0));
        QTest::qWait(gapMs);
    }
}

} // namespace

// Each test builds a window, a store and a terminal of its own, so none depends on rows or an open
// port left by another. A slot whose name ends in _data supplies the rows for the test of the same
// name.
class TestTarnwick : public QObject {
    Q_OBJECT

private slots:
    void normalStartShowsEverythingReady()
    {
        Started app(3, test::frame(9, 9, 9, 9, 9));
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The tester stays connected to the model while the test runs and checks its signals and
        // indexes at every change; a breach is reported as a failure of this test.
        QAbstractItemModelTester tester(test::DataGrid1(w)->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);

        // The caption property parts its lines with CR alone, the text shown with LF. Five CR part
        // six lines, which is why the split of text() has to give 6.
        const QString caption = test::Label1(w)->property("caption").toString();
        QCOMPARE(caption.count(QChar(13)), 5);
        QVERIFY(!caption.contains(QChar(10)));
        QCOMPARE(caption.split(QChar(13)).first(), QStringLiteral("操作说明:"));
        QCOMPARE(test::Label1(w)->text().split(u'\n').size(), 6);
        // The export button by the caption it shows here, with no translation loaded.
        QCOMPARE(test::Label1(w)->text().split(u'\n').at(5),
                 QStringLiteral("5.点击<Export to Excel>按钮即可另存为EXCEL文件."));

        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 3);
        QVERIFY(test::DataGrid1(w)->isColumnHidden(0));
        QCOMPARE(test::list232(w)->count(), 4);
        QCOMPARE(test::list232(w)->currentText(), QStringLiteral("Com 1"));
        QVERIFY(test::serialLine(w)->isOpen());
        // What the instrument sent before start-up was discarded, not stored.
        QTest::qWait(100);
        // Compared once, after a fixed wait. QTRY_COMPARE would be content with the 3 seeded rows
        // at once and miss a fourth that came late.
        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 3);
        QCOMPARE(app.boxes.count(), 0);
        QVERIFY(test::statusLine(w)->toolTip().contains(app.device));
        // Split into sections first, so that a whole section has to match: a plain search for
        // "records: 3" would also accept "records: 30".
        QVERIFY(test::statusLine(w)->fullText().split(QStringLiteral("  |  ")).contains(QStringLiteral("records: 3")));
    }

    // 11085 by 7440 twips is 739 by 496 pixels, the status bar below it.
    void clientAreaIsTheFormsSize()
    {
        Started app(0);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A pixel is 15 twips here: 11085 / 15 = 739 and 7440 / 15 = 496.
        QCOMPARE(w.centralWidget()->size(), QSize(739, 496));
    }

    void frameReachesTheGridThroughTheBinding()
    {
        Started app(1);
        Tarnwick& w = *app.window;
        QAbstractItemModelTester tester(test::DataGrid1(w)->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Two bytes of noise ahead: a stretch the line counts as discarded.
        QVERIFY(app.instrument.write(QByteArray::fromHex("0102 fe01017b000200000010 00fd").replace(' ', "")));
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 2);
        QAbstractItemModel* model = test::DataGrid1(w)->model();
        // Traced from the bytes sent: between fe and fd stand five 16-bit words, low byte first.
        // 01 01 is 257, 7b 00 is 123 and shows as 12.3, 02 00 is 2, 00 00 shows as PASS and 10 00
        // is 16. Column 0 is the id and column 1 the time, so the readings begin at column 2.
        QCOMPARE(model->index(1, 2).data().toInt(), 257);
        QCOMPARE(model->index(1, 3).data().toDouble(), 12.3);
        QCOMPARE(model->index(1, 4).data().toInt(), 2);
        QCOMPARE(model->index(1, 5).data().toString(), QStringLiteral("PASS"));
        QCOMPARE(model->index(1, 6).data().toInt(), 16);
        // Shown as people read a time; stored as the 14 digits.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                     .match(model->index(1, 1).data().toString())
                     .hasMatch(),
                 qPrintable(model->index(1, 1).data().toString()));
        // No wait here: by the time the grid has the second row, the store has to hold it too.
        QCOMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(2));
        QTRY_VERIFY(test::statusLine(w)
                        ->fullText()
                        .split(QStringLiteral("  |  "))
                        .contains(QStringLiteral("frames received: 1")));
        QVERIFY(test::statusLine(w)
                    ->fullText()
                    .split(QStringLiteral("  |  "))
                    .contains(QStringLiteral("bytes of broken frames discarded: 2")));
    }

    void deleteButtonEmptiesGridAndTable()
    {
        Started app(3);
        Tarnwick& w = *app.window;
        QAbstractItemModelTester tester(test::DataGrid1(w)->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        clickDelete(w, true);
        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 0);
        QVERIFY(test::DataGrid1(w)->isColumnHidden(0));
        QCOMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(0));
        QCOMPARE(app.boxes.count(), 0);
        // Reception goes on after a delete.
        app.instrument.write(test::frame(5, 0, 0, 1, 0));
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 1);
        // The fourth value of frame() is the result: 1 shows as FAIL, 0 as PASS. The new row is
        // found at index 0, so nothing from before the delete is left in front of it.
        QCOMPARE(test::DataGrid1(w)->model()->index(0, 5).data().toString(), QStringLiteral("FAIL"));
    }

    void failedDeleteSaysWhyAndKeepsRows()
    {
        Started app(2);
        Tarnwick& w = *app.window;
        sqlite::Db other = sqlite::Db::open(storePath(app.dir.path()), sqlite::Db::Mode::ReadWrite);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, before anything is changed, and keeps
        // it until the ROLLBACK. The window's delete cannot get that lock and has to fail.
        other.exec("BEGIN IMMEDIATE");
        clickDelete(w, true);
        QTRY_COMPARE(app.boxes.count(), 1);
        QVERIFY(app.boxes.seen().at(0).text.contains(QStringLiteral("locked")));
        other.exec("ROLLBACK");
        // Grid and store are both checked: a grid emptied ahead of a delete that then failed would
        // show 0 here beside 2 rows in the store.
        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 2);
        QCOMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(2));
    }

    void closingTheWindowWritesTheRowsStillWaiting()
    {
        Started app(1);
        Tarnwick& w = *app.window;
        sqlite::Db other = sqlite::Db::open(storePath(app.dir.path()), sqlite::Db::Mode::ReadWrite);
        other.exec("BEGIN IMMEDIATE");
        for (quint16 i = 1; i <= 3; ++i)
            QVERIFY(app.instrument.write(test::frame(i, 0, 0, 0, 0)));
        // With the write lock held elsewhere, none of the three frames can be written; seeing all
        // of them pending proves that they were received and are waiting.
        QTRY_COMPARE(test::recordStore(w)->pendingCount(), std::size_t(3));
        // No event loop turns between this rollback and the end of the window, so no retry by
        // timer can write the rows first. Only the closing of the window is left to do it.
        other.exec("ROLLBACK");
        // Closed before the next retry is due: the rows go in as the window goes.
        app.window.reset();
        // 1 seeded row and 3 that were waiting.
        QCOMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(4));
    }

    void exportRunsWhileFramesArriveAndLosesNone()
    {
        Started app(20000);
        Tarnwick& w = *app.window;
        QTest::mouseClick(test::cmdExport(w), Qt::LeftButton);
        auto* dialog = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"));
        QVERIFY(dialog);
        QCOMPARE(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("record.xlsx"));
        const QString out = app.dir.filePath(QStringLiteral("records.xlsx"));
        // The spy is connected before the export begins, so that the signal cannot be missed
        // however soon the job ends.
        QSignalSpy finished(w.exportJob(), &spreadsheet::ExportJob::finished);
        dialog->selectFile(out);
        // QFileDialog declares accept() as protected, QDialog as public, hence the cast. The call
        // is virtual, so the file dialog's own accept() still runs.
        static_cast<QDialog*>(dialog)->accept();
        // Then which records: all of them, as offered.
        auto* range = w.findChild<QDialog*>(QStringLiteral("exportRangeDialog"));
        QVERIFY(range);
        range->accept();
        QVERIFY(w.exportJob()->isRunning());
        QVERIFY(!test::cmdExport(w)->isEnabled());
        for (int i = 0; i < 50; ++i)
            app.instrument.write(test::frame(quint16(i), 0, 0, 0, 0));
        // wait() turns the event loop, which lets the window receive the 50 frames while the job
        // is at work. The signal carries whether the export succeeded and then a text, which the
        // next line prints on failure.
        QVERIFY(finished.wait(60000));
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        QVERIFY(QFileInfo(out).size() > 0);
        // 20000 seeded rows and the 50 sent during the export.
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 20050);
        QCOMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(20050));
        QVERIFY(test::cmdExport(w)->isEnabled());
        QTRY_COMPARE(app.boxes.count(), 1); // what was written, without blocking
    }

    void missingPortWarnsOnceAndTheWindowStaysUsable()
    {
        // Built by hand, because Started ties Com 1 to a terminal that works. Here Com 1 leads to
        // a path where nothing exists and Com 2 to a live terminal, so the test can go from the
        // failed port to a good one.
        QTemporaryDir dir;
        Pty second;
        ScopedComPort com1(1, dir.filePath(QStringLiteral("no-such-device")));
        ScopedComPort com2(2, second.slavePath());
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.start();
        w.show();
        // No wait: the warning has been shown and answered by the time start() and show() have
        // returned.
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen().at(0).title, QStringLiteral("警告"));
        QCOMPARE(boxes.seen().at(0).text, QStringLiteral("该端口不能正常使用,请确认后重新选择"));
        QCOMPARE(boxes.seen().at(0).buttons, 1);
        QVERIFY(!boxes.seen().at(0).hasIcon);
        QVERIFY(!test::serialLine(w)->isOpen());
        QCOMPARE(test::list232(w)->count(), 4);
        // The start ended at the port: the grid shows the field id too, as
        // the operator's guide says, until the next delete.
        QVERIFY(!test::DataGrid1(w)->isColumnHidden(0));

        // setCurrentIndex from code does not make a combo box emit activated, which stands for a
        // choice by the user. The signal is therefore emitted by hand, with index 1 for Com 2.
        test::list232(w)->setCurrentIndex(1);
        emit test::list232(w)->activated(1);
        QVERIFY(test::serialLine(w)->isOpen());
        QCOMPARE(boxes.count(), 1);
        second.write(test::frame(1, 2, 3, 0, 5));
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 1);
        // Neither opening a port later nor a new row hides the id column; the delete below does.
        QVERIFY(!test::DataGrid1(w)->isColumnHidden(0));
        clickDelete(w, true);
        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 0);
        QVERIFY(test::DataGrid1(w)->isColumnHidden(0));
    }

    void unusableStoreWarnsAndLeavesThePortListEmpty()
    {
        QTemporaryDir dir;
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        QFile file(storePath(dir.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A file that is not empty and does not begin with SQLite's header. An empty file would
        // not do, since SQLite takes it for a new database.
        file.write(QByteArray(8192, 'z'));
        file.close();
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.start();
        w.show();
        QCOMPARE(boxes.count(), 1);
        // The warning has one thing to a line: what is wrong, the path of the store, and SQLite's
        // own reason.
        const QStringList lines = boxes.seen().at(0).text.split(u'\n');
        QCOMPARE(boxes.seen().at(0).title, QStringLiteral("警告"));
        QCOMPARE(lines.at(0), QStringLiteral("The database cannot be used; check it and start the program again."));
        QCOMPARE(lines.at(1), storePath(dir.path()));
        QCOMPARE(lines.at(2), QStringLiteral("file is not a database"));
        // A start that ends at the port still lists 4 ports, as
        // missingPortWarnsOnceAndTheWindowStaysUsable shows. One that ends at the store lists none
        // and leaves Com 1 closed, although its terminal is there.
        QCOMPARE(test::list232(w)->count(), 0);
        QVERIFY(!test::serialLine(w)->isOpen());
        QVERIFY(test::statusLine(w)->fullText().contains(QStringLiteral("database not open")));
    }

    void gridFollowsNewRowsAtTheEnd_data()
    {
        QTest::addColumn<int>("seeded");
        QTest::newRow("empty table") << 0;
        QTest::newRow("large table, view at the last row") << 20000;
    }

    void gridFollowsNewRowsAtTheEnd()
    {
        QFETCH(int, seeded);
        Started app(seeded);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DataGrid& grid = *test::DataGrid1(w);
        QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // An empty grid gets no key press: it has to follow from its very first row on.
        if (seeded > 0) {
            // Where the operator goes to watch: Ctrl+End.
            grid.setFocus();
            // Ctrl+End moves on from the current cell, so one is set first, in column 1 because
            // the id column is hidden.
            grid.setCurrentIndex(grid.model()->index(0, 1));
            QTest::keyClick(&grid, Qt::Key_End, Qt::ControlModifier);
            QTRY_COMPARE(lowestShownRow(grid), seeded - 1);
        }
        const int sent = 40;
        sendNumbered(app.instrument, 1000, sent, 25);
        QTRY_COMPARE(grid.model()->rowCount(), seeded + sent);
        // With 20000 seeded rows the 40 new ones make 20040, so the lowest row has to be 20039,
        // and its reading 0 is the last number sent, 1000 + 40 - 1 = 1039.
        QTRY_COMPARE(lowestShownRow(grid), seeded + sent - 1);
        QCOMPARE(grid.model()->index(lowestShownRow(grid), 2).data().toInt(), 1000 + sent - 1);
        QVERIFY(topShownRow(grid) > 0); // more rows than fit: it did scroll
    }

    // At the line's rate, the line's count of records and the grid's rows
    // change together: whenever the window can paint, the line counts the
    // rows the grid holds, never rows still missing from it, and both end
    // at the last frame, the grid showing it.
    void gridAndStatusLineFollowTheLineRateTogether()
    {
        const Translators english(Language::English);
        Started app;
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DataGrid& grid = *test::DataGrid1(w);
        const ElidedLabel& records = *test::statusSection(w, StatusPanel::Records);
        QStringList apart;
        QTimer look;
        look.setTimerType(Qt::PreciseTimer);
        // The timer can fire only when control is back in the event loop, which is also when the
        // window could paint. A grid of 12 rows beside a line that still counts 11 is noted as
        // "records: 11 beside records: 12". At most five such notes are kept, enough for the
        // failure message.
        connect(&look, &QTimer::timeout, this, [&] {
            const QString counted = QStringLiteral("records: %1").arg(grid.model()->rowCount());
            if (records.fullText() != counted && apart.size() < 5)
                apart << records.fullText() + QStringLiteral(" beside ") + counted;
        });
        look.start(1);
        const int sent = 300; // about 2 s of the line
        sendNumbered(app.instrument, 0, sent, 7);
        QTRY_COMPARE_WITH_TIMEOUT(grid.model()->rowCount(), sent, 30000);
        QTRY_COMPARE(lowestShownRow(grid), sent - 1);
        look.stop();
        QCOMPARE(records.fullText(), QStringLiteral("records: %1").arg(sent));
        QCOMPARE(grid.model()->index(lowestShownRow(grid), 2).data().toInt(), sent - 1);
        QVERIFY2(apart.isEmpty(), qPrintable(apart.join(QStringLiteral("; "))));
    }

    void gridStaysPutWhenScrolledAway()
    {
        Started app(5000);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DataGrid& grid = *test::DataGrid1(w);
        grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum() / 2);
        QTest::qWait(50);
        const int top = topShownRow(grid);
        const int bottom = lowestShownRow(grid);
        // The view has to be clear of both ends, row 0 and row 4999, or the checks below would not
        // tell a grid that stays put from one held at an end.
        QVERIFY(top > 0 && bottom < 4999);
        sendNumbered(app.instrument, 0, 10, 20);
        QTRY_COMPARE(grid.model()->rowCount(), 5010);
        // Gives a late scroll the time to happen. The rows are then compared once, since a
        // retrying compare would pass before the grid had moved.
        QTest::qWait(300);
        QCOMPARE(topShownRow(grid), top);
        QCOMPARE(lowestShownRow(grid), bottom);
    }

    void deleteAsksFirstAndReceptionGoesOn()
    {
        // As the program shows it in English, plural forms and all.
        const Translators english(Language::English);
        Started app(3);
        Tarnwick& w = *app.window;
        QTest::mouseClick(test::cmdProductDel(w), Qt::LeftButton);
        QMessageBox* box = deleteQuestion(w);
        // The click has returned with the question still open, so it does not hold up its caller.
        // The frames sent below depend on that.
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->text(), QStringLiteral("Delete all 3 records?"));
        QCOMPARE(box->buttons().size(), 2);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Cancel));
        QVERIFY(box->findChild<QPushButton*>(QStringLiteral("confirmDelete")));
        QCOMPARE(box->findChild<QPushButton*>(QStringLiteral("confirmDelete"))->text(), QStringLiteral("Delete"));
        // Frames are stored while the question waits.
        app.instrument.write(test::frame(7, 0, 0, 0, 0));
        QTRY_COMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(4));
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 4);
        // The open question is rewritten as rows come in: 3 seeded and 1 received make 4, and the
        // number the operator confirms is the one that will be deleted.
        QTRY_COMPARE(box->text(), QStringLiteral("Delete all 4 records?"));
        // Enter takes the default: nothing is deleted.
        QTest::keyClick(box, Qt::Key_Return);
        // The old box has to be gone before clickDelete runs below, which looks for the question
        // by the same object name and could otherwise answer this one.
        QTRY_VERIFY(!deleteQuestion(w));
        QCOMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(4));
        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 4);

        clickDelete(w, true);
        QTRY_COMPARE(test::storedRows(storePath(app.dir.path())), std::int64_t(0));
        QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 0);
        QCOMPARE(app.boxes.count(), 0);
    }

    void statusLineShowsTheYield()
    {
        // Every fourth row failed.
        Started app(8, QByteArray(), 4);
        Tarnwick& w = *app.window;
        // 8 rows with every fourth a FAIL leave 6 PASS, and 6 / 8 is 75.0 %.
        QTRY_VERIFY2(test::statusLine(w)->fullText().contains(QStringLiteral("PASS 6  FAIL 2  yield 75.0 %")),
                     qPrintable(test::statusLine(w)->fullText()));
        app.instrument.write(test::frame(1, 0, 0, 1, 0) + test::frame(2, 0, 0, 1, 0));
        // Both frames came in one write and have to be counted as two: 6 PASS of 10 rows is 60.0
        // %.
        QTRY_VERIFY2(test::statusLine(w)->fullText().contains(QStringLiteral("PASS 6  FAIL 4  yield 60.0 %")),
                     qPrintable(test::statusLine(w)->fullText()));
        clickDelete(w, true);
        QTRY_VERIFY2(test::statusLine(w)->fullText().contains(QStringLiteral("PASS 0  FAIL 0")),
                     qPrintable(test::statusLine(w)->fullText()));
        // With no rows there is nothing to divide by, so the yield is left out and not shown as 0
        // %.
        QVERIFY(!test::statusLine(w)->fullText().contains(QStringLiteral("yield")));
        app.instrument.write(test::frame(3, 0, 0, 0, 0));
        QTRY_VERIFY2(test::statusLine(w)->fullText().contains(QStringLiteral("PASS 1  FAIL 0  yield 100.0 %")),
                     qPrintable(test::statusLine(w)->fullText()));
    }

    // Nothing on the closed port list switches the port: a letter (which
    // would pick the next port named with it), the arrow keys, Home, End,
    // Page Up and Down, with or without a modifier, the wheel, text from an
    // input method. The keys that browse open the list instead, and closing
    // it again with Escape switches nothing either.
    void nothingOnTheClosedPortListSwitchesThePort_data()
    {
        // The text in input names the test row and also selects what the test sends; opens tells
        // whether the list has to drop down for it.
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("opens");
        const struct {
            const char* input;
            bool opens;
        } cases[] = {
            {"c", false},
            {"C", false},
            {"2", false},
            {"Left", false},
            {"Right", false},
            {"Up", true},
            {"Down", true},
            {"Shift+Down", true},
            {"Alt+Up", true},
            {"Ctrl+Down", true},
            {"Home", true},
            {"End", true},
            {"Ctrl+End", true},
            {"Page Up", true},
            {"Page Down", true},
            {"wheel", false},
            {"input method", false},
        };
        for (const auto& c : cases)
            QTest::newRow(c.input) << QString::fromLatin1(c.input) << c.opens;
    }
    void nothingOnTheClosedPortListSwitchesThePort()
    {
        QFETCH(QString, input);
        QFETCH(bool, opens);
        Started app;
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(test::serialLine(w)->isOpen());
        QComboBox* list = test::list232(w);
        QVERIFY(list->count() >= 2);
        list->setFocus();
        const QMap<QString, QKeyCombination> keys {
            {QStringLiteral("Left"), Qt::Key_Left},
            {QStringLiteral("Right"), Qt::Key_Right},
            {QStringLiteral("Up"), Qt::Key_Up},
            {QStringLiteral("Down"), Qt::Key_Down},
            {QStringLiteral("Shift+Down"), Qt::ShiftModifier | Qt::Key_Down},
            {QStringLiteral("Alt+Up"), Qt::AltModifier | Qt::Key_Up},
            {QStringLiteral("Ctrl+Down"), Qt::ControlModifier | Qt::Key_Down},
            {QStringLiteral("Home"), Qt::Key_Home},
            {QStringLiteral("End"), Qt::Key_End},
            {QStringLiteral("Ctrl+End"), Qt::ControlModifier | Qt::Key_End},
            {QStringLiteral("Page Up"), Qt::Key_PageUp},
            {QStringLiteral("Page Down"), Qt::Key_PageDown},
        };
        if (input == QLatin1String("wheel")) {
            const QPoint centre = list->rect().center();
            // An angle of 120 is one notch, negative towards the next entry. A list that followed
            // the wheel would go 0, 1, 2, 1, 2 and end at 2, so the mixed directions cannot cancel
            // out and hide a change.
            for (int notch : {-120, -120, 120, -120}) {
                QWheelEvent wheel(centre, list->mapToGlobal(centre), QPoint(), QPoint(0, notch), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(list, &wheel);
            }
        } else if (input == QLatin1String("input method")) {
            // A commit string brings text without any key press, so a list that held back only key
            // events would still take this "C".
            QInputMethodEvent typed(QString(), {});
            typed.setCommitString(QStringLiteral("C"));
            QApplication::sendEvent(list, &typed);
        } else if (keys.contains(input)) {
            QTest::keyClick(list, keys.value(input).key(), keys.value(input).keyboardModifiers());
        } else {
            // The inputs without an entry in keys, which are c, C and 2, are typed as plain text.
            QTest::keyClicks(list, input);
        }
        QAbstractItemView* popup = list->view();
        if (opens) {
            QTRY_VERIFY(popup->isVisible());
            QTest::keyClick(popup, Qt::Key_Escape);
            QTRY_VERIFY(!popup->isVisible());
        } else {
            QVERIFY(!popup->isVisible());
        }
        // What switching does, it does at once: the port closed, the
        // warning shown from within the key's handling.
        QCoreApplication::processEvents();
        QCOMPARE(list->currentIndex(), 0);
        QVERIFY(test::serialLine(w)->isOpen());
        // An open line alone would not be proof, as another working port could have been opened in
        // the meantime. The device shows that it is still the one behind Com 1.
        QCOMPARE(test::serialLine(w)->device(), app.device);
        QCOMPARE(app.boxes.count(), 0);
    }

    // The open list picks with Return, Enter or a click, the highlight
    // moved by an arrow key or a letter: the port is switched, here with the
    // warning of a port that is not there.
    void theOpenPortListPicksWithReturnOrAClick_data()
    {
        // browse is the key that moves the highlight, or 0 for none; pick is what then chooses the
        // entry.
        QTest::addColumn<int>("browse");
        QTest::addColumn<QString>("pick");
        QTest::newRow("Down, Return") << int(Qt::Key_Down) << QStringLiteral("Return");
        QTest::newRow("Down, Enter") << int(Qt::Key_Down) << QStringLiteral("Enter");
        QTest::newRow("c, Return") << int(Qt::Key_C) << QStringLiteral("Return");
        QTest::newRow("a click") << 0 << QStringLiteral("click");
    }
    void theOpenPortListPicksWithReturnOrAClick()
    {
        QFETCH(int, browse);
        QFETCH(QString, pick);
        Started app;
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(test::serialLine(w)->isOpen());
        QComboBox* list = test::list232(w);
        list->setFocus();
        // On the closed list, Down opens it and does no more, which the compares below confirm:
        // the index is still 0 and the port is still open.
        QTest::keyClick(list, Qt::Key_Down);
        QAbstractItemView* popup = list->view();
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(list->currentIndex(), 0);
        QVERIFY(test::serialLine(w)->isOpen());
        QCOMPARE(app.boxes.count(), 0);
        if (browse == Qt::Key_C)
            QTest::keyClicks(popup, QStringLiteral("c"));
        else if (browse != 0)
            QTest::keyClick(popup, Qt::Key(browse));
        if (browse != 0) {
            // Only the highlight has moved to row 1. The list's own index stays at 0 and the port
            // stays open until the entry is picked.
            QTRY_COMPARE(popup->currentIndex().row(), 1);
            QCOMPARE(list->currentIndex(), 0);
            QVERIFY(test::serialLine(w)->isOpen());
        }
        // An item view takes its mouse events on the viewport, so the click goes there, to the
        // middle of the second entry.
        if (pick == QLatin1String("click"))
            QTest::mouseClick(popup->viewport(), Qt::LeftButton, {},
                              popup->visualRect(popup->model()->index(1, 0)).center());
        else
            QTest::keyClick(popup, pick == QLatin1String("Enter") ? Qt::Key_Enter : Qt::Key_Return);
        QTRY_COMPARE(list->currentIndex(), 1);
        QTRY_COMPARE(app.boxes.count(), 1);
        // Com 1 has been let go although the port picked could not be opened, so the line is left
        // with no port at all.
        QVERIFY(!test::serialLine(w)->isOpen());
    }

    void ctrlCCopiesTheSelectedRowsWithAHeader()
    {
        Started app(5, QByteArray(), 5);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DataGrid& grid = *test::DataGrid1(w);
        grid.setFocus();
        grid.selectRow(3);
        // selectRow would replace the first selection, so the second row is added through the
        // selection model. The Rows flag widens the one index, which lies in the hidden id column,
        // to its whole row.
        grid.selectionModel()->select(grid.model()->index(4, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QApplication::clipboard()->clear();
        QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier);
        const QStringList lines = QApplication::clipboard()->text().split(u'\n');
        QCOMPARE(lines.size(), 4); // header, two rows, and the last line's end
        // Six names for seven columns: the hidden id is not copied.
        QCOMPARE(lines.at(0), QStringLiteral("time\treading0\treading1\treading2\tresult\treading4"));
        // The time as a spreadsheet reads a time, not as a 14-digit number.
        QCOMPARE(lines.at(1), QStringLiteral("2026-12-22 08:00:00\t4\t0.1\t2\tPASS\t3"));
        QCOMPARE(lines.at(2), QStringLiteral("2026-12-22 08:00:00\t5\t0.1\t2\tFAIL\t3"));
        QCOMPARE(lines.at(3), QString());
    }

    void copyOfAHugeSelectionPointsToTheExport()
    {
        Started app(int(DataGrid::kMaxCopyRows) + 20000);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DataGrid& grid = *test::DataGrid1(w);
        grid.setFocus();
        grid.selectAll();
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier);
        // The marker put on the clipboard is still there, so a copy that is refused neither
        // empties the clipboard nor leaves a part of the rows on it.
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        // Said on the status line, whose sections stay.
        const ElidedLabel* message = test::statusSection(w, StatusPanel::Message);
        QVERIFY2(message->fullText().contains(QStringLiteral("export")), qPrintable(message->fullText()));
        QVERIFY(message->fullText().contains(QString::number(DataGrid::kMaxCopyRows + 20000)));
        QTRY_VERIFY(message->isVisible());
        QVERIFY(test::statusSection(w, StatusPanel::Records)->isVisible());
        // A temporary message of QStatusBar would hide the widgets in the bar while it is shown.
        // An empty currentMessage() proves that the text went into a section of its own.
        QCOMPARE(w.statusBar()->currentMessage(), QString());
    }

    void tabLeavesTheGridAndThePortListShowsFocus()
    {
        Started app(3);
        Tarnwick& w = *app.window;
        w.activateWindow();
        // A widget has the keyboard focus only in an active window, so without this wait the
        // hasFocus() checks could fail for reasons that have nothing to do with the tab order.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        test::DataGrid1(w)->setFocus();
        QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
        // Taken while the grid has the focus. The picture grabbed after the Tab has to differ from
        // it, which is how the test knows that the focus can be seen on the list.
        const QImage unfocused = test::list232(w)->grab().toImage();
        // A table view by default uses Tab to go from cell to cell; this grid has to pass it on.
        // The circle is grid, port list, delete, export, trend and back to the grid.
        QTest::keyClick(test::DataGrid1(w), Qt::Key_Tab);
        QTRY_VERIFY(test::list232(w)->hasFocus());
        QVERIFY(test::list232(w)->grab().toImage() != unfocused);
        QTest::keyClick(test::list232(w), Qt::Key_Tab);
        QTRY_VERIFY(test::cmdProductDel(w)->hasFocus());
        QTest::keyClick(test::cmdProductDel(w), Qt::Key_Tab);
        QTRY_VERIFY(test::cmdExport(w)->hasFocus());
        QTest::keyClick(test::cmdExport(w), Qt::Key_Tab);
        auto* trend = w.findChild<QPushButton*>(QStringLiteral("cmdTrend"));
        QTRY_VERIFY(trend->hasFocus());
        QTest::keyClick(trend, Qt::Key_Tab);
        QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
        QTest::keyClick(test::DataGrid1(w), Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_VERIFY(trend->hasFocus());
        QTest::keyClick(trend, Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_VERIFY(test::cmdExport(w)->hasFocus());
    }

    // Narrowed, the line gives up the frames counted first and cuts what
    // is left with an ellipsis; its tooltip keeps everything, and the text
    // never holds the window wide.
    void narrowStatusGivesWayWithTheWholeTextAsTooltip()
    {
        Started app(3);
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        StatusPanel& line = *test::statusLine(w);
        QTRY_VERIFY(line.fullText().contains(QStringLiteral("PASS 3")));
        const QString whole = line.fullText();
        // The port named as the list names it; its device in the tooltip.
        QCOMPARE(test::statusSection(w, StatusPanel::Port)->fullText(), QStringLiteral("Com 1 open"));
        QVERIFY(line.toolTip().contains(QStringLiteral("Com 1 (%1) open").arg(app.device)));
        // The first section, the port, is skipped because the tooltip words it differently, with
        // the device in brackets; the line above has checked it.
        for (const QString& part : whole.split(kStatusSeparator).mid(1))
            QVERIFY2(line.toolTip().contains(part), qPrintable(part));
        QCOMPARE(line.accessibleDescription(), line.toolTip());
        // Wide enough for all of it: shown whole.
        w.resize(std::max(w.width(), line.fontMetrics().horizontalAdvance(whole) + w.width() - line.width() + 80),
                 w.height());
        // The window is now as wide as the whole text and the part of the window outside the line
        // together, with 80 pixels to spare, or wider still if it already was.
        QTRY_COMPARE(line.text(), whole);
        w.resize(360, w.height());
        QTRY_VERIFY(!test::statusSection(w, StatusPanel::Frames)->isVisible());
        // text() holds what is on show and fullText() everything, so fewer parts mean that whole
        // sections have been dropped and not merely shortened.
        QVERIFY2(line.text().split(kStatusSeparator).size() < whole.split(kStatusSeparator).size(),
                 qPrintable(line.text()));
        // Measured on the text as drawn, with any ellipsis in it: no section may be wider than the
        // room it has.
        for (ElidedLabel* section : line.findChildren<ElidedLabel*>())
            QVERIFY(section->fontMetrics().horizontalAdvance(test::shownText(section)) <= section->width());
        // A resize cannot go below the window's minimum width. Had the text counted towards that
        // minimum, the window would have stayed wider than the 360 asked for.
        QVERIFY(w.width() <= 400);
    }
};

// Supplies the main() that creates the application object and runs the private slots as tests. The
// include below it is needed because a class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_MAIN(TestTarnwick)
#include "test_tarnwick.moc"
