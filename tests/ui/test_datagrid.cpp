// The grid as the operator sees it on the shown window: which rows are in
// view when rows are already stored and when frames arrive, where the
// keyboard is and that it is drawn, and how a FAIL row looks.

#include <cmath>
#include <map>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "message_boxes.h"
#include "pty.h"
#include "record/record_layout.h"
#include "record_table.h"
#include "store/record_store.h"
#include "ui/cell_text_cache.h"
#include "ui/datagrid.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::MessageBoxAnswerer;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

constexpr int kWaitMs = 30000;

void seedStoreFile(const QString& path, int rows, int failEvery = 0)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
    test::makeRecordTable(db);
    test::seedRecords(db, rows, failEvery);
}

// The window started on a pseudo-terminal as Com 1, over a record.db of
// seeded rows in a temporary directory.
struct Started {
    QTemporaryDir dir;
    Pty instrument;
    ScopedComPort com1 {1, instrument.slavePath()};
    MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;

    explicit Started(int seededRows, int failEvery = 0)
    {
        boxes.leaveAlone(QStringLiteral("deleteQuestion"));
        seedStoreFile(storePath(dir.path()), seededRows, failEvery);
        window = std::make_unique<Tarnwick>(dir.path());
        window->start();
        window->show();
    }
    DataGrid& grid() const { return *test::DataGrid1(*window); }
    QString store() const { return storePath(dir.path()); }

    void deleteAll()
    {
        QTest::mouseClick(test::cmdProductDel(*window), Qt::LeftButton);
        auto* question = window->findChild<QMessageBox*>(QStringLiteral("deleteQuestion"));
        QVERIFY(question);
        auto* confirm = question->findChild<QPushButton*>(QStringLiteral("confirmDelete"));
        QVERIFY(confirm);
        confirm->click();
    }
};

// Frames numbered in reading 0 from first on, sent in one go as the
// instrument sends its history.
void sendNumbered(Pty& instrument, int first, int count)
{
    QByteArray frames;
    for (int i = 0; i < count; ++i)
        frames += test::frame(quint16(first + i), 0, 0, 0, 0);
    QVERIFY(instrument.write(frames));
}

// The rows drawn whole in the grid's viewport, found by what is at each
// height of it: first and last, -1 for none.
struct RowsInView {
    int top = -1;
    int bottom = -1;
};

RowsInView rowsInView(const DataGrid& grid)
{
    RowsInView rows;
    const QRect area = grid.viewport()->rect();
    const int x = grid.columnViewportPosition(1) + 2;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QModelIndex index = grid.indexAt(QPoint(x, y));
        if (!index.isValid())
            continue;
        const QRect cell = grid.visualRect(index);
        if (cell.top() < area.top() || cell.bottom() > area.bottom())
            continue;
        if (rows.top < 0)
            rows.top = index.row();
        rows.bottom = index.row();
    }
    return rows;
}

// reading 0 of the row drawn lowest in view.
int readingShownLast(const DataGrid& grid)
{
    const int row = rowsInView(grid).bottom;
    return row < 0 ? -1 : grid.model()->index(row, 2).data().toInt();
}

double luminance(const QColor& c)
{
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most of a rectangle of an image has: a row's background.
QColor commonColour(const QImage& image, const QRect& rect)
{
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (const auto& [rgb, n] : counts) {
        if (n > most) {
            most = n;
            best = rgb;
        }
    }
    return QColor(best);
}

// The pixel of a rectangle that stands out most from its background: the
// core of the text drawn on it.
double textContrast(const QImage& image, const QRect& rect, const QColor& background)
{
    double best = 1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            best = std::max(best, contrast(image.pixelColor(x, y), background));
    return best;
}

bool reddish(const QColor& c) { return c.red() >= 80 && c.red() >= 2 * c.green() && c.red() >= 2 * c.blue(); }

// The row of the grid's viewport in the grid's own picture, its visible columns only.
QRect rowInPicture(const DataGrid& grid, int row)
{
    const QRect first = grid.visualRect(grid.model()->index(row, 1));
    const QRect last = grid.visualRect(grid.model()->index(row, grid.model()->columnCount() - 1));
    const QRect inViewport = first.united(last).intersected(grid.viewport()->rect());
    return inViewport.translated(grid.viewport()->mapTo(&grid, QPoint(0, 0)));
}

// The scroll bar as it draws itself afresh, to compare with the shown one.
QImage drawnAfresh(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_RGB32); }

} // namespace

class TestDataGrid : public QObject {
    Q_OBJECT

private slots:
    void newestRowsAreInSightAndFollowed_data();
    void newestRowsAreInSightAndFollowed();
    void keyboardFocusIsDrawn_data();
    void keyboardFocusIsDrawn();
    void failRowStandsOutSelectedOrNot();
    void copyReadsAsTheGridShows_data();
    void copyReadsAsTheGridShows();
    void scrollBarShowsWhereTheViewStands_data();
    void scrollBarShowsWhereTheViewStands();
    void cellsShownAreCellsDrawn();
};

void TestDataGrid::newestRowsAreInSightAndFollowed_data()
{
    QTest::addColumn<int>("seeded");
    QTest::addColumn<QString>("change");
    // Rows in the table once the change is done, counting the frames sent for it.
    QTest::addColumn<int>("rows");
    // Where the operator had scrolled before the change, as a part of the
    // scroll bar's range. At the very top no row of the old table is in
    // view that the emptied one could bring back to the end.
    QTest::addColumn<double>("scrolledTo");
    QTest::newRow("at start") << 100000 << QString() << 100000 << 1.0;
    QTest::newRow("after delete-all") << 5000 << QStringLiteral("delete") << 60 << 0.5;
    QTest::newRow("after delete-all, scrolled to the top") << 5000 << QStringLiteral("delete") << 60 << 0.0;
    QTest::newRow("store moved away, a new one started") << 5000 << QStringLiteral("move") << 60 << 0.5;
    QTest::newRow("store moved away, scrolled to the top") << 5000 << QStringLiteral("move") << 60 << 0.0;
    QTest::newRow("store moved away, another one with rows in its place")
        << 5000 << QStringLiteral("replace") << 20001 << 0.5;
}

void TestDataGrid::newestRowsAreInSightAndFollowed()
{
    QFETCH(int, seeded);
    QFETCH(QString, change);
    QFETCH(int, rows);
    QFETCH(double, scrolledTo);
    Started app(seeded);
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    DataGrid& grid = app.grid();
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QTRY_COMPARE_WITH_TIMEOUT(rowsInView(grid).bottom, seeded - 1, kWaitMs);
    if (!change.isEmpty()) {
        // The operator had scrolled up to older rows: the table read anew
        // is shown from its newest rows all the same.
        QScrollBar* bar = grid.verticalScrollBar();
        bar->setValue(int(bar->maximum() * scrolledTo));
        QTRY_VERIFY(rowsInView(grid).bottom < int(seeded * scrolledTo) + 100);
    }

    if (change == QLatin1String("delete")) {
        app.deleteAll();
        QTRY_COMPARE_WITH_TIMEOUT(grid.model()->rowCount(), 0, kWaitMs);
        sendNumbered(app.instrument, 10000, rows);
    } else if (change == QLatin1String("move")) {
        QVERIFY(QFile::rename(app.store(), app.dir.filePath(QStringLiteral("moved.db"))));
        sendNumbered(app.instrument, 10000, rows);
    } else if (change == QLatin1String("replace")) {
        // Another store made beside it takes its place in one step; the next
        // frame finds the file moved and the store is opened there again.
        const QString other = app.dir.filePath(QStringLiteral("other.db"));
        seedStoreFile(other, rows - 1);
        QVERIFY(QFile::rename(app.store(), app.dir.filePath(QStringLiteral("moved.db"))));
        QVERIFY(QFile::rename(other, app.store()));
        sendNumbered(app.instrument, 10000, 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(grid.model()->rowCount(), rows, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(rowsInView(grid).bottom, rows - 1, kWaitMs);
    QVERIFY(rowsInView(grid).top > 0); // more rows than fit: the newest are shown, not the first

    // A frame arriving shows up in view.
    sendNumbered(app.instrument, 20000, 1);
    QTRY_COMPARE_WITH_TIMEOUT(grid.model()->rowCount(), rows + 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(readingShownLast(grid), 20000, kWaitMs);
    QCOMPARE(rowsInView(grid).bottom, rows);

    // Into the grid by keyboard: the current row is the newest in view, and
    // the arrow keys leave the view where it is, following.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // From the last button before the grid in the tab order.
    auto* trend = w.findChild<QPushButton*>(QStringLiteral("cmdTrend"));
    trend->setFocus();
    QTRY_VERIFY(trend->hasFocus());
    QTest::keyClick(trend, Qt::Key_Tab);
    QTRY_VERIFY(grid.hasFocus());
    QTest::keyClick(&grid, Qt::Key_Down);
    QCOMPARE(rowsInView(grid).bottom, rows);
    QVERIFY(rowsInView(grid).top > 0);
    QCOMPARE(grid.currentIndex().row(), rows);
    QTest::keyClick(&grid, Qt::Key_Up);
    QCOMPARE(rowsInView(grid).bottom, rows);
    QCOMPARE(grid.currentIndex().row(), rows - 1);
    sendNumbered(app.instrument, 20001, 1);
    QTRY_COMPARE_WITH_TIMEOUT(readingShownLast(grid), 20001, kWaitMs);
    QCOMPARE(rowsInView(grid).bottom, rows + 1);
    QTest::keyClick(&grid, Qt::Key_Down);
    QTest::keyClick(&grid, Qt::Key_Down);
    QCOMPARE(grid.currentIndex().row(), rows + 1);
    // A screenful and more at once: the current row on the last one rides along.
    sendNumbered(app.instrument, 30000, 100);
    QTRY_COMPARE_WITH_TIMEOUT(readingShownLast(grid), 30099, kWaitMs);
    QTest::keyClick(&grid, Qt::Key_Up);
    QCOMPARE(rowsInView(grid).bottom, rows + 101);
    QCOMPARE(grid.currentIndex().row(), rows + 100);
    QCOMPARE(app.boxes.count(), 0);

    // The newest row's time is shown whole, seconds and all, also after the
    // table was read anew.
    const QString time = grid.model()->index(rows + 101, record::FieldTime).data().toString();
    QCOMPARE(time.size(), qsizetype(19));
    QVERIFY2(grid.columnWidth(record::FieldTime) >= grid.fontMetrics().horizontalAdvance(time) + 6,
             qPrintable(QStringLiteral("%1 in %2 px").arg(time).arg(grid.columnWidth(record::FieldTime))));
}

void TestDataGrid::keyboardFocusIsDrawn_data()
{
    QTest::addColumn<int>("seeded");
    QTest::newRow("no rows") << 0;
    QTest::newRow("rows") << 500;
}

void TestDataGrid::keyboardFocusIsDrawn()
{
    QFETCH(int, seeded);
    Started app(seeded);
    Tarnwick& w = *app.window;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    DataGrid& grid = app.grid();
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // From the last button before the grid in the tab order.
    auto* trend = w.findChild<QPushButton*>(QStringLiteral("cmdTrend"));
    trend->setFocus();
    QTRY_VERIFY(trend->hasFocus());
    QApplication::processEvents();
    const QImage unfocused = grid.grab().toImage();
    QTest::keyClick(trend, Qt::Key_Tab);
    QTRY_VERIFY(grid.hasFocus());
    QApplication::processEvents();
    const QImage focused = grid.grab().toImage();
    QCOMPARE(focused.size(), unfocused.size());

    // Drawn all round the grid's area, in a colour that stands out from what
    // is there otherwise (3 to 1 at least), along nearly all of each edge.
    const QRect area = grid.viewport()->geometry();
    const auto changedStrongly
        = [&](const QPoint& p) { return contrast(focused.pixelColor(p), unfocused.pixelColor(p)) >= 3.0; };
    const auto edgeMarked = [&](QPoint from, QPoint step, QPoint inward, int length) {
        int marked = 0;
        for (int i = 0; i < length; ++i) {
            const QPoint p = from + step * i;
            marked += changedStrongly(p) || changedStrongly(p + inward) ? 1 : 0;
        }
        return marked >= length * 9 / 10;
    };
    QVERIFY2(edgeMarked(area.topLeft(), {0, 1}, {1, 0}, area.height()), "no focus mark at the left edge");
    QVERIFY2(edgeMarked(area.topRight(), {0, 1}, {-1, 0}, area.height()), "no focus mark at the right edge");
    QVERIFY2(edgeMarked(area.topLeft(), {1, 0}, {0, 1}, area.width()), "no focus mark at the top edge");
    QVERIFY2(edgeMarked(area.bottomLeft(), {1, 0}, {0, -1}, area.width()), "no focus mark at the bottom edge");

    if (seeded > 0) {
        // The current row, the newest in view, is outlined where it is drawn.
        const int row = grid.currentIndex().row();
        QCOMPARE(row, seeded - 1);
        const QRect drawn = rowInPicture(grid, row);
        int changed = 0;
        for (int x = drawn.left() + 4; x < drawn.right() - 4; ++x)
            changed += changedStrongly(QPoint(x, drawn.top())) ? 1 : 0;
        QVERIFY2(changed > drawn.width() / 2, qPrintable(QStringLiteral("%1 of %2").arg(changed).arg(drawn.width())));
    }

    // Gone again once the keyboard is elsewhere.
    QTest::keyClick(&grid, Qt::Key_Tab);
    QTRY_VERIFY(!grid.hasFocus());
    QApplication::processEvents();
    QTRY_COMPARE(grid.grab().toImage(), unfocused);
}

void TestDataGrid::failRowStandsOutSelectedOrNot()
{
    Started app(40, 2); // every second row failed: rows 1, 3, 5... of the grid
    Tarnwick& w = *app.window;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    DataGrid& grid = app.grid();
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    test::cmdExport(w)->setFocus();
    QTRY_VERIFY(test::cmdExport(w)->hasFocus());
    const RowsInView shown = rowsInView(grid);
    QVERIFY(shown.bottom - shown.top >= 4);
    // Two FAIL rows and two PASS rows, one of each selected.
    const int passRow = shown.top % 2 == 0 ? shown.top : shown.top + 1;
    const int failRow = passRow + 1;
    const int selectedPass = passRow + 2;
    const int selectedFail = passRow + 3;
    QCOMPARE(grid.model()->index(failRow, 5).data().toString(), QStringLiteral("FAIL"));
    QCOMPARE(grid.model()->index(selectedFail, 5).data().toString(), QStringLiteral("FAIL"));
    QCOMPARE(grid.model()->index(passRow, 5).data().toString(), QStringLiteral("PASS"));
    grid.clearSelection();
    for (int row : {selectedPass, selectedFail})
        grid.selectionModel()->select(grid.model()->index(row, 1),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QApplication::processEvents();
    const QImage picture = grid.grab().toImage();
    const auto background = [&](int row) { return commonColour(picture, rowInPicture(grid, row)); };

    // Red across the row, selected or not; a PASS row is not.
    QVERIFY2(reddish(background(failRow)), qPrintable(background(failRow).name()));
    QVERIFY2(reddish(background(selectedFail)), qPrintable(background(selectedFail).name()));
    QVERIFY2(!reddish(background(passRow)), qPrintable(background(passRow).name()));
    QVERIFY2(!reddish(background(selectedPass)), qPrintable(background(selectedPass).name()));
    // Red on the grid's green and within the selection, told apart at a glance.
    QVERIFY(contrast(background(failRow), background(passRow)) >= 3.0);
    QVERIFY(contrast(background(selectedFail), background(selectedPass)) >= 3.0);
    // The selection still shows on a FAIL row.
    QVERIFY(contrast(background(selectedFail), background(failRow)) >= 1.5);
    // Its text reads on it: 4.5 to 1 at least, as on a PASS row, selected
    // or not.
    for (int row : {failRow, selectedFail, passRow, selectedPass}) {
        const double text = textContrast(picture, rowInPicture(grid, row), background(row));
        QVERIFY2(text >= 4.5, qPrintable(QStringLiteral("row %1: %2").arg(row).arg(text)));
    }
}

void TestDataGrid::copyReadsAsTheGridShows_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("C") << QLocale::c();
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany);
    QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China);
}

// Ctrl+C copies the cells as the grid shows them, in the operator's locale:
// 3584, not 3,584. The line says how many rows were copied and keeps its
// sections while it does.
void TestDataGrid::copyReadsAsTheGridShows()
{
    QFETCH(QLocale, locale);
    const QLocale before;
    QLocale::setDefault(locale);
    auto restore = qScopeGuard([&before] { QLocale::setDefault(before); });
    Started app(3600);
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    DataGrid& grid = app.grid();
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(grid.locale(), locale);
    // Rows 3584 to 3589 hold reading0 3584 to 3589.
    grid.setFocus();
    grid.clearSelection();
    for (int row = 3583; row < 3589; ++row)
        grid.selectionModel()->select(grid.model()->index(row, 1),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QApplication::clipboard()->clear();
    QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split(u'\n');
    QCOMPARE(lines.size(), 8);
    for (int i = 0; i < 6; ++i)
        QCOMPARE(lines.at(i + 1), QStringLiteral("2026-12-22 08:00:00\t%1\t0.1\t2\tPASS\t3").arg(3584 + i));

    const ElidedLabel* message = test::statusSection(w, StatusPanel::Message);
    QTRY_VERIFY(test::shownWhole(message));
    QCOMPARE(message->fullText(), QCoreApplication::translate("tarnwick::Tarnwick", "%n row(s) copied.", nullptr, 6));
    for (StatusPanel::Section kept : {StatusPanel::Port, StatusPanel::Records, StatusPanel::Yield})
        QTRY_VERIFY2(test::shownWhole(test::statusSection(w, kept)), qPrintable(test::statusLine(w)->text()));
    QCOMPARE(w.statusBar()->currentMessage(), QString());
}

void TestDataGrid::scrollBarShowsWhereTheViewStands_data()
{
    QTest::addColumn<int>("seeded");
    // Where the operator had scrolled, as a part of the scroll bar's range.
    QTest::addColumn<double>("scrolledTo");
    // A short table: the handle shrinks and moves with every tick's rows.
    QTest::newRow("following, a short table") << 30 << 1.0;
    // A long one: the handle keeps its least length at the bottom.
    QTest::newRow("following, a long table") << 5000 << 1.0;
    // Scrolled away, the view stays, and the handle moves up as rows arrive.
    QTest::newRow("scrolled away") << 60 << 0.5;
}

// The scroll bar shows where the view stands after rows arrived, also where
// it repaints only when its handle moves.
void TestDataGrid::scrollBarShowsWhereTheViewStands()
{
    QFETCH(int, seeded);
    QFETCH(double, scrolledTo);
    Started app(seeded);
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    DataGrid& grid = app.grid();
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QScrollBar* bar = grid.verticalScrollBar();
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && bar->maximum() > 0, kWaitMs);
    bar->setValue(int(bar->maximum() * scrolledTo));
    QTRY_COMPARE_WITH_TIMEOUT(test::shownOnScreen(*bar), drawnAfresh(*bar), kWaitMs);
    int sent = 0;
    for (int batch : {1, 5, 20, 40}) {
        const int before = bar->value();
        sendNumbered(app.instrument, 1000 + sent, batch);
        sent += batch;
        QTRY_COMPARE_WITH_TIMEOUT(grid.model()->rowCount(), seeded + sent, kWaitMs);
        if (scrolledTo < 1.0)
            QCOMPARE(bar->value(), before);
        else
            QTRY_COMPARE(bar->value(), bar->maximum());
        QTRY_COMPARE_WITH_TIMEOUT(test::shownOnScreen(*bar), drawnAfresh(*bar), kWaitMs);
    }
}

// The cells as the window shows them, at the line's pace, are the cells as
// the grid draws them afresh, pixel for pixel: FAIL rows, selected rows, the
// current row, rows arriving, in the window active or not.
void TestDataGrid::cellsShownAreCellsDrawn()
{
    Started app(200, 3);
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    DataGrid& grid = app.grid();
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QWidget& cells = *grid.viewport();
    // The reference: every cell's text drawn anew, no copy made or used.
    const auto shownAsDrawn = [&] {
        CellTextCache::setCopying(false);
        const QImage drawn = drawnAfresh(cells);
        CellTextCache::setCopying(true);
        return test::shownOnScreen(cells) == drawn;
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowsInView(grid).bottom == 199, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(shownAsDrawn(), kWaitMs);
    const RowsInView shown = rowsInView(grid);
    for (int row : {shown.top + 1, shown.top + 2, shown.top + 4})
        grid.selectionModel()->select(grid.model()->index(row, 1),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTRY_VERIFY_WITH_TIMEOUT(shownAsDrawn(), kWaitMs);
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    grid.setFocus();
    QTRY_VERIFY(grid.hasFocus());
    QTRY_VERIFY_WITH_TIMEOUT(shownAsDrawn(), kWaitMs);
    int sent = 0;
    for (int batch : {1, 7, 30}) {
        sendNumbered(app.instrument, 5000 + sent, batch);
        sent += batch;
        QTRY_COMPARE_WITH_TIMEOUT(readingShownLast(grid), 5000 + sent - 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(shownAsDrawn(), kWaitMs);
    }
}

QTEST_MAIN(TestDataGrid)
#include "test_datagrid.moc"
