#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <qcustomplot.h>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "message_boxes.h"
#include "record/record_layout.h"
#include "record/test_record.h"
#include "record_table.h"
#include "settings_text.h"
#include "store/record_store.h"
#include "trend/trend_reducer.h"
#include "ui/language.h"
#include "ui/tarnwick.h"
#include "ui/trend_window.h"
#include "window_controls.h"

using namespace tarnwick;

namespace {

struct StoredRow {
    QString time;
    int reading0;
    QString verdict;
};

// The store as the program made it, with rows of the given times.
void writeStore(const QString& dir, const QList<StoredRow>& rows)
{
    sqlite::Db db = sqlite::Db::open(storePath(dir), sqlite::Db::Mode::ReadWriteCreate);
    test::makeRecordTable(db);
    sqlite::Stmt insert(db,
                        QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                                       "VALUES (?1, ?2, 1.5, 2, ?3, 4)"));
    for (const StoredRow& row : rows) {
        insert.bind(1, QVariant(row.time));
        insert.bind(2, std::int64_t(row.reading0));
        insert.bind(3, QVariant(row.verdict));
        insert.step();
        insert.reset();
    }
}

QString ago(int seconds) { return receptionTimeText(QDateTime::currentDateTime().addSecs(-seconds)); }

// The trend opened from the main window by its shortcut, as the operator does.
TrendWindow* openTrend(Tarnwick& window)
{
    window.activateWindow();
    if (!QTest::qWaitForWindowActive(&window))
        return nullptr;
    QTest::keyClick(test::DataGrid1(window), Qt::Key_T, Qt::ControlModifier);
    TrendWindow* trend = window.trendWindow();
    if (trend && !QTest::qWaitForWindowExposed(trend))
        return nullptr;
    return trend;
}

// Waits for the trend to draw what the reader gave for its range.
bool drawnWith(TrendWindow* trend, std::uint64_t rows)
{
    return QTest::qWaitFor([&] { return trend->result() && trend->result()->rows == rows; }, 30000);
}

bool holdsRed(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 60 && c.blue() < 60)
                return true;
        }
    return false;
}

// The band is red laid lightly over the plot's white.
bool holdsRedTint(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.red() - c.green() > 40 && std::abs(c.green() - c.blue()) < 10)
                return true;
        }
    return false;
}

struct Started {
    QTemporaryDir tmp;
    test::MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;
    explicit Started(const QList<StoredRow>& rows, const QByteArray& settings = {})
    {
        writeStore(tmp.path(), rows);
        if (!settings.isEmpty())
            test::writeSettings(tmp.path(), settings);
        window = std::make_unique<Tarnwick>(tmp.path());
        window->start();
        window->show();
    }
};

} // namespace

class TestTrendWindow : public QObject {
    Q_OBJECT
private slots:
    void opensFromButtonAndShortcut();
    void marksEveryFail();
    void rangeButtons();
    void offersAllWhenTheLastHourIsEmpty();
    void countsInvalidTimes_data();
    void countsInvalidTimes();
    void followsTheLineAndStaysWhenMoved();
    void namesUnitsAndLimitsFromTheSettings();
    void tooManyFailsBecomeABand();
    void hoverShowsTheRecordUnderThePointer_data();
    void hoverShowsTheRecordUnderThePointer();
    void keysZoomAndMoveTheTimeAxis_data();
    void keysZoomAndMoveTheTimeAxis();
    void keyCursorShowsTheRecordNearestIt();
    void everyControlByTabWithAName();
    void scaledToTheReadingsAlone();
    void theBandLeavesColumnsWithoutAFail();
    void theYieldLabelFitsItsAxis_data();
    void theYieldLabelFitsItsAxis();
};

void TestTrendWindow::opensFromButtonAndShortcut()
{
    Started s({{ago(60), 1, QStringLiteral("PASS")}});
    QPushButton* button = s.window->findChild<QPushButton*>(QStringLiteral("cmdTrend"));
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Trend"));
    QVERIFY(button->isVisible());
    // Beside the export button, which stays where it was.
    auto inClient = [&](QWidget* control) {
        return QRect(control->mapTo(s.window->centralWidget(), QPoint(0, 0)), control->size());
    };
    QCOMPARE(inClient(test::cmdExport(*s.window)), QRect(136, 64, 121, 33));
    QCOMPARE(inClient(test::Label1(*s.window)), QRect(344, 8, 393, 89));
    QCOMPARE(inClient(button).top(), 64);
    QVERIFY(inClient(button).left() > 257);
    QVERIFY(inClient(button).right() < 344);

    button->click();
    QPointer<TrendWindow> trend = s.window->trendWindow();
    QVERIFY(trend);
    QVERIFY(QTest::qWaitForWindowExposed(trend));
    QVERIFY(drawnWith(trend, 1));
    // Closed, it is gone: nothing of it reads or draws while closed.
    trend->close();
    QTRY_VERIFY_WITH_TIMEOUT(!trend, 30000);
    QVERIFY(!s.window->trendWindow());
    TrendWindow* again = openTrend(*s.window);
    QVERIFY(again);
    QVERIFY(drawnWith(again, 1));
}

void TestTrendWindow::marksEveryFail()
{
    QList<StoredRow> rows;
    QList<int> fails;
    for (int i = 0; i < 300; ++i) {
        const bool fail = i % 37 == 5;
        rows.push_back({ago(3000 - i * 10), i, fail ? QStringLiteral("FAIL") : QStringLiteral("PASS")});
        if (fail)
            fails.push_back(i);
    }
    Started s(rows);
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QVERIFY(drawnWith(trend, 300));
    for (int plot = 0; plot < trend::kPlottedCount; ++plot) {
        QCPGraph* marks = trend->failMarks(plot);
        QCOMPARE(marks->dataCount(), fails.size());
        if (plot == trend::PlotReading0) {
            QList<int> marked;
            for (auto it = marks->data()->constBegin(); it != marks->data()->constEnd(); ++it)
                marked.push_back(int(it->value));
            QCOMPARE(marked, fails);
        }
    }
    // What the operator sees: red on the plot, also as the window shows it
    // (the plots paint in the window's next pass, not at their replot).
    QTRY_VERIFY_WITH_TIMEOUT(holdsRed(trend->readingPlot(trend::PlotReading0)->grab().toImage()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(holdsRed(test::shownOnScreen(*trend->readingPlot(trend::PlotReading0))), 30000);
}

void TestTrendWindow::rangeButtons()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QList<StoredRow> rows {
        {ago(10 * 60), 1, QStringLiteral("PASS")},
        {ago(5 * 3600), 2, QStringLiteral("PASS")},
        {QStringLiteral("20200301120000"), 3, QStringLiteral("FAIL")},
    };
    Started s(rows);
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QCOMPARE(trend->span(), TrendWindow::Span::LastHour);
    QVERIFY(drawnWith(trend, 1));

    struct Case {
        const char* button;
        std::uint64_t rows;
    };
    const std::uint64_t today = now.addSecs(-5 * 3600).date() == now.date() ? 2 : 1;
    for (const Case& c : {Case {"trendLastEightHours", 2}, Case {"trendAll", 3}, Case {"trendToday", today},
                          Case {"trendLastHour", 1}}) {
        auto* button = trend->findChild<QPushButton*>(QString::fromLatin1(c.button));
        QVERIFY(button);
        QVERIFY(!button->accessibleName().isEmpty() || !button->text().isEmpty());
        // By keyboard: the focus on it, then Space.
        button->setFocus();
        QTest::keyClick(button, Qt::Key_Space);
        QVERIFY2(drawnWith(trend, c.rows), c.button);
        QVERIFY(button->isChecked());
    }

    // A typed range, in the export dialog's fields.
    trend->findChild<QDateTimeEdit*>(QStringLiteral("trendFrom"))
        ->setDateTime(QDateTime(QDate(2020, 3, 1), QTime(0, 0, 0)));
    trend->findChild<QDateTimeEdit*>(QStringLiteral("trendTo"))
        ->setDateTime(QDateTime(QDate(2020, 3, 1), QTime(23, 59, 59)));
    trend->findChild<QPushButton*>(QStringLiteral("trendShowTyped"))->click();
    QVERIFY(drawnWith(trend, 1));
    QCOMPARE(trend->span(), TrendWindow::Span::Typed);
    QCOMPARE(trend->failMarks(0)->dataCount(), 1);
}

void TestTrendWindow::offersAllWhenTheLastHourIsEmpty()
{
    Started s({{QStringLiteral("20261222080000"), 1, QStringLiteral("PASS")},
               {QStringLiteral("20261222080001"), 2, QStringLiteral("FAIL")}});
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QVERIFY(drawnWith(trend, 0));
    auto* note = trend->findChild<QLabel*>(QStringLiteral("trendNote"));
    auto* offer = trend->findChild<QPushButton*>(QStringLiteral("trendOfferAll"));
    QTRY_COMPARE_WITH_TIMEOUT(note->text(), QStringLiteral("No record was received in the last hour."), 30000);
    QVERIFY(offer->isVisible());
    offer->click();
    QVERIFY(drawnWith(trend, 2));
    QCOMPARE(trend->span(), TrendWindow::Span::All);
    QVERIFY(!offer->isVisible());
    QCOMPARE(trend->failMarks(0)->dataCount(), 1);
}

void TestTrendWindow::countsInvalidTimes_data()
{
    QTest::addColumn<Language>("language");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("button");
    QTest::newRow("English") << Language::English
                             << QStringLiteral("2 records without a valid time of reception are not drawn.")
                             << QStringLiteral("Trend");
    QTest::newRow("Chinese") << Language::Chinese << QStringLiteral("2 条记录没有有效的接收时间，未绘出。")
                             << QStringLiteral("趋势图");
}

void TestTrendWindow::countsInvalidTimes()
{
    QFETCH(Language, language);
    QFETCH(QString, count);
    QFETCH(QString, button);
    const Translators translators(language);
    Started s({{ago(60), 1, QStringLiteral("PASS")},
               {QStringLiteral("garbage"), 2, QStringLiteral("FAIL")},
               {QStringLiteral("20260230120000"), 3, QStringLiteral("PASS")}});
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    trend->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
    QVERIFY(drawnWith(trend, 1));
    auto* invalid = trend->findChild<QLabel*>(QStringLiteral("trendInvalidTimes"));
    QTRY_VERIFY_WITH_TIMEOUT(invalid->isVisible(), 30000);
    QCOMPARE(invalid->text(), count);
    QCOMPARE(s.window->findChild<QPushButton*>(QStringLiteral("cmdTrend"))->text(), button);
    // Not drawn: the FAIL among them has no mark.
    QCOMPARE(trend->failMarks(0)->dataCount(), 0);
    QCOMPARE(trend->readingLine(0)->dataCount() > 0, true);
}

void TestTrendWindow::followsTheLineAndStaysWhenMoved()
{
    test::RunningWindow w;
    QVERIFY(w.startListening());
    TrendWindow* trend = openTrend(*w.window);
    QVERIFY(trend);
    QVERIFY(w.feedUntilStored(50));
    // Frames at the line rate appear, and the view keeps to their end.
    QVERIFY(QTest::qWaitFor([&] { return trend->result() && trend->result()->rows >= 50; }, 30000));
    QCustomPlot* plot = trend->readingPlot(0);
    auto viewReachesLatest = [&] {
        const auto r = trend->result();
        return r && r->latest
            && plot->xAxis->range().upper >= double(*r->latest - trend::wallSeconds({1970, 1, 1, 0, 0, 0}));
    };
    QVERIFY(QTest::qWaitFor(viewReachesLatest, 30000));

    // Moved away, as a drag does: it stays while records come.
    const QCPRange whole = plot->xAxis->range();
    const QCPRange moved(whole.lower - 600, whole.upper - 600);
    plot->xAxis->setRange(moved);
    const std::uint64_t before = trend->result()->rows;
    QVERIFY(QTest::qWaitFor([&] { return trend->result()->rows > before + 200; }, 30000));
    QCOMPARE(plot->xAxis->range(), moved);
    QCOMPARE(trend->yieldPlot()->xAxis->range(), moved);

    // A double click goes back to the whole range, which follows again.
    QTest::mouseDClick(plot, Qt::LeftButton, {}, plot->rect().center());
    QVERIFY(QTest::qWaitFor(viewReachesLatest, 30000));
    const std::uint64_t later = trend->result()->rows;
    QVERIFY(QTest::qWaitFor([&] { return trend->result()->rows > later + 200 && viewReachesLatest(); }, 30000));
    w.feeder.stop();
}

void TestTrendWindow::namesUnitsAndLimitsFromTheSettings()
{
    QList<StoredRow> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back({ago(3000 - i * 20), i, QStringLiteral("PASS")});
    // reading1 is 1.5 in every row: its limits in tenths, 10 and 20, hold it.
    const QByteArray settings("[readings]\nreading0.name=Voltage\nreading0.unit=V\nreading0.low=10\n"
                              "reading0.high=89.5\nreading1.low=10\nreading1.high=20\n");
    Started s(rows, settings);
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QVERIFY(drawnWith(trend, 100));
    QCOMPARE(trend->readingPlot(0)->yAxis->label(), QStringLiteral("Voltage (V)"));
    QCOMPARE(trend->readingPlot(1)->yAxis->label(), QStringLiteral("reading1"));
    // Both limits drawn on reading0 and reading1, none elsewhere.
    QCOMPARE(trend->readingPlot(0)->itemCount(), 2);
    QCOMPARE(trend->readingPlot(1)->itemCount(), 2);
    QCOMPARE(trend->readingPlot(2)->itemCount(), 0);
    // 0 to 9 below, 90 to 99 above: each outside a limit marked.
    QList<double> outside;
    for (auto it = trend->outsideMarks(0)->data()->constBegin(); it != trend->outsideMarks(0)->data()->constEnd(); ++it)
        outside.push_back(it->value);
    std::sort(outside.begin(), outside.end());
    QList<double> expected;
    for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99})
        expected.push_back(v);
    QCOMPARE(outside, expected);
    QCOMPARE(trend->outsideMarks(1)->dataCount(), 0);
}

void TestTrendWindow::tooManyFailsBecomeABand()
{
    QTemporaryDir tmp;
    {
        sqlite::Db db = sqlite::Db::open(storePath(tmp.path()), sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        // 20,002 rows, every other one a FAIL (one more than are marked), all in one
        // second of 2026-12-22.
        test::seedRecords(db, 20002, 2);
    }
    test::MessageBoxAnswerer boxes;
    Tarnwick window(tmp.path());
    window.start();
    window.show();
    TrendWindow* trend = openTrend(window);
    QVERIFY(trend);
    trend->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
    QVERIFY(drawnWith(trend, 20002));
    QVERIFY(!trend->result()->marksComplete);
    auto* note = trend->findChild<QLabel*>(QStringLiteral("trendNote"));
    QTRY_VERIFY_WITH_TIMEOUT(note->text().contains(QStringLiteral("10001 FAIL")), 30000);
    for (int plot = 0; plot < trend::kPlottedCount; ++plot) {
        QCOMPARE(trend->failMarks(plot)->dataCount(), 0);
        QCOMPARE(trend->failBand(plot)->dataCount(), 1);
    }
    QTRY_VERIFY_WITH_TIMEOUT(holdsRedTint(trend->readingPlot(trend::PlotReading2)->grab().toImage()), 30000);
}

namespace {

// 2026-12-22 08:00:00 to 08:09:59, sixty records a second but none from
// 08:02:00 to 08:03:59: the plots' columns are a second wide, each holding
// sixty records, of which the reduction names only a few. Three records
// stand out, each amid its second's others.
struct Crowded {
    QTemporaryDir tmp;
    test::MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;
    static constexpr int kPerSecond = 60;
    static constexpr std::uint64_t kRows = 480 * kPerSecond;

    Crowded()
    {
        sqlite::Db db = sqlite::Db::open(storePath(tmp.path()), sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        db.exec("BEGIN");
        sqlite::Stmt insert(db,
                            QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        for (int second = 0; second < 600; ++second) {
            if (second >= 120 && second < 240)
                continue;
            const QString time = QStringLiteral("2026122208%1%2")
                                     .arg(second / 60, 2, 10, QLatin1Char('0'))
                                     .arg(second % 60, 2, 10, QLatin1Char('0'));
            for (int n = 0; n < kPerSecond; ++n) {
                std::int64_t r0 = 100 + n % 50, r2 = 500 + n % 9, r4 = n;
                double r1 = 20.0 + double(n % 7) / 10;
                QString verdict = QStringLiteral("PASS");
                if (second == 300 && n == 30) { // 08:05:00, a peak of reading0
                    r0 = 900;
                    r1 = 7.0;
                    r4 = 424;
                } else if (second == 450 && n == 17) { // 08:07:30, a dip of reading2, FAIL
                    r2 = 100;
                    r1 = 3.25;
                    verdict = QStringLiteral("FAIL");
                    r4 = 77;
                } else if (second == 50 && n == 44) { // 08:00:50, a peak of reading4
                    r4 = 950;
                    r0 = 123;
                }
                insert.bind(1, QVariant(time));
                insert.bind(2, r0);
                insert.bind(3, QVariant(r1));
                insert.bind(4, r2);
                insert.bind(5, QVariant(verdict));
                insert.bind(6, r4);
                insert.step();
                insert.reset();
            }
        }
        db.exec("COMMIT");
        db.close();
        window = std::make_unique<Tarnwick>(tmp.path());
        window->start();
        window->show();
    }
};

double plotKey(const ReceptionTime& t)
{
    return double(trend::wallSeconds(t) - trend::wallSeconds({1970, 1, 1, 0, 0, 0}));
}

} // namespace

void TestTrendWindow::hoverShowsTheRecordUnderThePointer_data()
{
    QTest::addColumn<int>("plotted");
    QTest::addColumn<int>("second"); // of 08:00:00
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown"); // empty: nothing near
    QTest::newRow("a peak amid its second")
        << int(trend::PlotReading0) << 300 << 900.0
        << QStringLiteral("time 2026-12-22 08:05:00   reading0 900   reading1 7.0   "
                          "reading2 503   result PASS   reading4 424");
    QTest::newRow("a dip, FAIL") << int(trend::PlotReading2) << 450 << 100.0
                                 << QStringLiteral("time 2026-12-22 08:07:30   reading0 117   reading1 3.25   "
                                                   "reading2 100   result FAIL   reading4 77");
    QTest::newRow("on reading4") << int(trend::PlotReading4) << 50 << 950.0
                                 << QStringLiteral("time 2026-12-22 08:00:50   reading0 123   reading1 20.2   "
                                                   "reading2 508   result PASS   reading4 950");
    QTest::newRow("amid no records") << int(trend::PlotReading0) << 180 << 120.0 << QString();
}

void TestTrendWindow::hoverShowsTheRecordUnderThePointer()
{
    QFETCH(int, plotted);
    QFETCH(int, second);
    QFETCH(double, value);
    QFETCH(QString, shown);
    Crowded s;
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    trend->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
    QVERIFY(drawnWith(trend, Crowded::kRows));
    QCustomPlot* plot = trend->readingPlot(plotted);
    // The pointer moved onto a point of the plot, through the window as the
    // system delivers it, once the plot is laid out to show the point.
    auto pointAt = [&](int at, double atValue) {
        const double key = plotKey({2026, 12, 22, 8, at / 60, at % 60});
        QPoint pos;
        const bool shows = QTest::qWaitFor(
            [&] {
                pos = QPoint(int(std::lround(plot->xAxis->coordToPixel(key))),
                             int(std::lround(plot->yAxis->coordToPixel(atValue))));
                return plot->axisRect()->width() > 200 && plot->axisRect()->rect().contains(pos);
            },
            30000);
        QTest::mouseMove(trend->windowHandle(), plot->mapTo(trend, pos));
        return shows;
    };
    if (shown.isEmpty()) {
        // Over the peak first, then away from every record: what it showed goes.
        QVERIFY(pointAt(300, 900));
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::text().contains(QStringLiteral("reading0 900")), 30000);
        QVERIFY(pointAt(second, value));
        QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 30000);
        QCOMPARE(trend->hoveredRecord()->text(), QString());
        return;
    }
    QVERIFY(pointAt(second, value));
    QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), shown, 30000);
    QVERIFY(QToolTip::isVisible());
    QCOMPARE(trend->hoveredRecord()->text(), shown);
}

void TestTrendWindow::keysZoomAndMoveTheTimeAxis_data()
{
    // What the keys do to the whole range [0, 1] of the time axis, in its parts.
    QTest::addColumn<QString>("keys");
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    QTest::newRow("plus halves") << QStringLiteral("+") << 0.25 << 0.75;
    QTest::newRow("equals as plus") << QStringLiteral("=") << 0.25 << 0.75;
    QTest::newRow("minus doubles") << QStringLiteral("+-") << 0.0 << 1.0;
    QTest::newRow("left a tenth") << QStringLiteral("+<") << 0.2 << 0.7;
    QTest::newRow("right a tenth") << QStringLiteral("++>") << 0.4 << 0.65;
    QTest::newRow("page down a view") << QStringLiteral("+]") << 0.75 << 1.25;
    QTest::newRow("page up a view") << QStringLiteral("+[") << -0.25 << 0.25;
    QTest::newRow("end") << QStringLiteral("++E") << 0.75 << 1.0;
    QTest::newRow("home the whole") << QStringLiteral("++<H") << 0.0 << 1.0;
}

void TestTrendWindow::keysZoomAndMoveTheTimeAxis()
{
    QFETCH(QString, keys);
    QFETCH(double, lower);
    QFETCH(double, upper);
    // 1000 s of records, one every 10 s: the whole range is 1000 s long.
    QList<StoredRow> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back({QStringLiteral("2026122208%1%2")
                            .arg(i / 6, 2, 10, QLatin1Char('0'))
                            .arg(i % 6 * 10, 2, 10, QLatin1Char('0')),
                        i, QStringLiteral("PASS")});
    Started s(rows);
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    trend->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
    QVERIFY(drawnWith(trend, 100));
    QCustomPlot* plot = trend->readingPlot(trend::PlotReading1);
    const double start = plotKey({2026, 12, 22, 8, 0, 0});
    // The whole range: from the first record to a second past the last.
    const double size = 991;
    QTRY_COMPARE_WITH_TIMEOUT(plot->xAxis->range(), QCPRange(start, start + size), 30000);
    plot->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(plot->hasFocus(), 30000);
    for (QChar c : keys) {
        const Qt::Key key = c == u'+' ? Qt::Key_Plus
            : c == u'='               ? Qt::Key_Equal
            : c == u'-'               ? Qt::Key_Minus
            : c == u'<'               ? Qt::Key_Left
            : c == u'>'               ? Qt::Key_Right
            : c == u'['               ? Qt::Key_PageUp
            : c == u']'               ? Qt::Key_PageDown
            : c == u'E'               ? Qt::Key_End
                                      : Qt::Key_Home;
        QTest::keyClick(plot, key);
    }
    const QCPRange expected(start + lower * size, start + upper * size);
    for (QCustomPlot* shown : {trend->readingPlot(0), trend->readingPlot(1), trend->readingPlot(2),
                               trend->readingPlot(3), trend->yieldPlot()}) {
        QCOMPARE(shown->xAxis->range().lower, expected.lower);
        QCOMPARE(shown->xAxis->range().upper, expected.upper);
    }
}

namespace {

// A row of the grid as the grid shows it, in the line below the plots:
// each shown column's name and cell, taken from what the grid copies of
// the row, which is its cells' text as they show it.
QString asTheGridShows(Tarnwick& window, int row)
{
    DataGrid* grid = test::DataGrid1(window);
    if (!QTest::qWaitFor([&] { return grid->model()->rowCount() > row; }, 30000))
        return QStringLiteral("the grid has no row %1").arg(row);
    // Its id hidden, as the window hides it once it has opened its port:
    // here no port is there to open.
    HideFirstColumn(*grid);
    grid->setFocus();
    grid->selectionModel()->select(grid->model()->index(row, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QApplication::clipboard()->clear();
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split(u'\n');
    if (lines.size() != 3)
        return QStringLiteral("the grid copied %1 lines").arg(lines.size());
    const QStringList names = lines.at(0).split(u'\t');
    const QStringList cells = lines.at(1).split(u'\t');
    QStringList parts;
    for (int c = 0; c < names.size() && c < cells.size(); ++c)
        parts << names.at(c) + u' ' + cells.at(c);
    return parts.join(QStringLiteral("   "));
}

// Numbers of four digits and more, in a locale that groups them: the grid
// shows them without the separator.
struct GroupingLocale {
    const QLocale before;
    GroupingLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~GroupingLocale() { QLocale::setDefault(before); }
};

} // namespace

void TestTrendWindow::keyCursorShowsTheRecordNearestIt()
{
    const GroupingLocale grouping;
    // 08:00:00 to 08:16:40 every 100 s, and 08:08:23 beside 08:08:20; between
    // them in the table two rows whose time is not a time, one a FAIL.
    const int seconds[] = {0, 100, 200, 300, 400, 500, -1, -2, 503, 600, 700, 800, 900, 1000};
    QTemporaryDir tmp;
    {
        sqlite::Db db = sqlite::Db::open(storePath(tmp.path()), sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        sqlite::Stmt insert(db,
                            QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        int n = 0;
        for (int second : seconds) {
            const QString time = second == -1 ? QStringLiteral("garbage")
                : second == -2                ? QStringLiteral("20260230120000")
                                              : QStringLiteral("2026122208%1%2")
                                     .arg(second / 60, 2, 10, QLatin1Char('0'))
                                     .arg(second % 60, 2, 10, QLatin1Char('0'));
            insert.bind(1, QVariant(time));
            insert.bind(2, std::int64_t(1000 + 111 * n));
            insert.bind(3, QVariant(n + 0.5));
            insert.bind(4, std::int64_t(7 * n));
            insert.bind(5, QVariant(second == -1 || second == 503 ? QStringLiteral("FAIL") : QStringLiteral("PASS")));
            insert.bind(6, std::int64_t(n));
            insert.step();
            insert.reset();
            ++n;
        }
    }
    test::MessageBoxAnswerer boxes;
    Tarnwick window(tmp.path());
    window.start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString at500 = asTheGridShows(window, 5);
    const QString at503 = asTheGridShows(window, 8);
    const QString at600 = asTheGridShows(window, 9);
    QVERIFY2(at500.contains(QStringLiteral("2026-12-22 08:08:20")) && at500.contains(QStringLiteral("1555")),
             qPrintable(at500));
    QVERIFY2(at503.contains(QStringLiteral("2026-12-22 08:08:23")), qPrintable(at503));
    QVERIFY2(at600.contains(QStringLiteral("2026-12-22 08:10:00")), qPrintable(at600));

    TrendWindow* trend = openTrend(window);
    QVERIFY(trend);
    trend->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
    QVERIFY(drawnWith(trend, 12));
    QCustomPlot* plot = trend->readingPlot(trend::PlotReading0);
    const double start = plotKey({2026, 12, 22, 8, 0, 0});
    // The whole range, 1001 s: the cursor is put at its middle, 08:08:20.5.
    QTRY_COMPARE_WITH_TIMEOUT(plot->xAxis->range(), QCPRange(start, start + 1001), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(plot->axisRect()->width() > 200, 30000);
    plot->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(plot->hasFocus(), 30000);
    QLabel* line = trend->hoveredRecord();
    QCOMPARE(line->text(), QString());
    QVERIFY(!trend->cursorLine(plot));

    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        QTest::keyClick(QApplication::focusWidget(), key, modifiers);
    };
    press(Qt::Key_Right, Qt::ShiftModifier);
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), at500, 30000);
    // Said by a screen reader too.
    QCOMPARE(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Description), at500);
    // The view stays; the cursor is drawn at its time on every plot.
    QCOMPARE(plot->xAxis->range(), QCPRange(start, start + 1001));
    const QCPItemStraightLine* cursor = trend->cursorLine(plot);
    QVERIFY(cursor);
    const double placed = cursor->point1->key();
    QCOMPARE(placed, start + 500.5);
    for (QCustomPlot* p : {trend->readingPlot(0), trend->readingPlot(1), trend->readingPlot(2), trend->readingPlot(3),
                           trend->yieldPlot()}) {
        QVERIFY(trend->cursorLine(p));
        QCOMPARE(trend->cursorLine(p)->point1->key(), placed);
        QCOMPARE(trend->cursorLine(p)->point2->key(), placed);
    }
    // Seen: a column of the cursor's colour down the plot where it stands.
    const auto drawnAtCursor = [&] {
        const QImage image = plot->grab().toImage();
        const int x = int(std::lround(plot->xAxis->coordToPixel(trend->cursorLine(plot)->point1->key())));
        const QRect area = plot->axisRect()->rect();
        for (int dx = -1; dx <= 1; ++dx) {
            int shown = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                shown += image.pixelColor(x + dx, y) == QColor(90, 0, 140);
            if (shown > area.height() / 2)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(drawnAtCursor(), 30000);

    // A pixel at a time to the next record, past the rows without a time.
    for (int n = 0; trend->cursorLine(plot)->point1->key() < start + 502; ++n) {
        QVERIFY(n < 100);
        press(Qt::Key_Right, Qt::ShiftModifier);
    }
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), at503, 30000);
    for (int n = 0; trend->cursorLine(plot)->point1->key() > start + 501; ++n) {
        QVERIFY(n < 100);
        press(Qt::Key_Left, Qt::ShiftModifier);
    }
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), at500, 30000);
    // With Ctrl a tenth of the view, 100 s.
    press(Qt::Key_Right, Qt::ShiftModifier | Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), at600, 30000);
    const double moved = trend->cursorLine(plot)->point1->key();
    QVERIFY(moved > start + 600 && moved < start + 602);
    // Zoomed, the cursor keeps its time.
    press(Qt::Key_Plus, Qt::NoModifier);
    QCOMPARE(plot->xAxis->range().size(), 1001 / 2.0);
    QCOMPARE(trend->cursorLine(plot)->point1->key(), moved);
    QTRY_VERIFY_WITH_TIMEOUT(drawnAtCursor(), 30000);
    QCOMPARE(line->text(), at600);

    // On the yield plot, the cursor's hour, as its tooltip says it.
    trend->yieldPlot()->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(trend->yieldPlot()->hasFocus(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), QStringLiteral("2026-12-22 08:00:00: PASS 11, FAIL 1, yield 91.7 %"),
                              30000);

    // Escape takes the cursor away, and what it showed.
    press(Qt::Key_Escape, Qt::NoModifier);
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), QString(), 30000);
    for (QCustomPlot* p : {trend->readingPlot(0), trend->readingPlot(1), trend->readingPlot(2), trend->readingPlot(3),
                           trend->yieldPlot()}) {
        QVERIFY(!trend->cursorLine(p));
        QCOMPARE(p->itemCount(), 0);
    }
    const auto drawnAnywhere = [&] {
        const QImage image = plot->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == QColor(90, 0, 140))
                    return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!drawnAnywhere(), 30000);
}

void TestTrendWindow::everyControlByTabWithAName()
{
    Started s({{ago(60), 1, QStringLiteral("PASS")}});
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QVERIFY(drawnWith(trend, 1));
    trend->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(trend));
    // Every control the operator may use: the buttons, the range's fields and the plots.
    QList<QWidget*> controls;
    for (const char* name : {"trendLastHour", "trendLastEightHours", "trendToday", "trendAll", "trendTyped",
                             "trendFrom", "trendTo", "trendShowTyped"})
        controls << trend->findChild<QWidget*>(QLatin1String(name));
    for (int i = 0; i < trend::kPlottedCount; ++i)
        controls << trend->readingPlot(i);
    controls << trend->yieldPlot();
    QVERIFY(!controls.contains(nullptr));

    // Tab from the first goes round every one of them.
    controls.first()->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(controls.first()->hasFocus(), 30000);
    QList<QWidget*> reached;
    for (int n = 0; n < 100; ++n) {
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        for (QWidget* c : controls)
            if ((focus == c || c->isAncestorOf(focus)) && !reached.contains(c))
                reached << c;
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    for (QWidget* c : controls) {
        QVERIFY2(reached.contains(c), qPrintable(c->objectName()));
        // And each has a name a screen reader says.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c);
        QVERIFY2(accessible && !accessible->text(QAccessible::Name).isEmpty(), qPrintable(c->objectName()));
    }
    for (QCustomPlot* p : {trend->readingPlot(0), trend->yieldPlot()}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(p);
        QVERIFY(accessible->text(QAccessible::Description).contains(QStringLiteral("Home")));
    }

    // The plot the keys act on shows it, tinted; the others are not.
    auto tinted = [](QWidget* w) {
        const QImage image = w->grab().toImage();
        const QColor tint(232, 240, 255);
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2)
                if (image.pixelColor(x, y) == tint)
                    return true;
        return false;
    };
    trend->readingPlot(2)->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(tinted(trend->readingPlot(2)), 30000);
    QVERIFY(!tinted(trend->readingPlot(1)));
    trend->readingPlot(1)->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY_WITH_TIMEOUT(tinted(trend->readingPlot(1)) && !tinted(trend->readingPlot(2)), 30000);
}

void TestTrendWindow::scaledToTheReadingsAlone()
{
    // reading0 from 1000 to 1099: its plot shows about that, not from 0,
    // where the FAIL band's bars stand.
    QList<StoredRow> rows;
    for (int i = 0; i < 100; ++i)
        rows.push_back({ago(3000 - i * 20), 1000 + i, QStringLiteral("PASS")});
    Started s(rows);
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QVERIFY(drawnWith(trend, 100));
    const QCPRange shown = trend->readingPlot(trend::PlotReading0)->yAxis->range();
    QVERIFY2(shown.lower > 980 && shown.lower <= 1000, qPrintable(QString::number(shown.lower)));
    QVERIFY2(shown.upper >= 1099 && shown.upper < 1120, qPrintable(QString::number(shown.upper)));
}

// The band tints the columns that hold a FAIL, over the plot's height
// wherever the readings' scale lies, and no other: a column of PASS
// records between two with FAILs stays clear.
void TestTrendWindow::theBandLeavesColumnsWithoutAFail()
{
    QTemporaryDir tmp;
    {
        sqlite::Db db = sqlite::Db::open(storePath(tmp.path()), sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        // 10,001 FAILs at 08:00:00, a PASS at 08:10:00 and a FAIL at 08:20:00,
        // PASSes before and after them so that neither lies at an edge.
        test::seedRecords(db, 20002, 2);
        db.exec("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) VALUES "
                "('20261222075000', 1, 0.1, 2, 'PASS', 3), ('20261222081000', 1, 0.1, 2, 'PASS', 3), "
                "('20261222082000', 1, 0.1, 2, 'FAIL', 3), ('20261222083000', 1, 0.1, 2, 'PASS', 3)");
        // reading2 from -59 to -50, a scale that holds no 0, and the same in
        // each column, so that its line crosses each at a point.
        db.exec("UPDATE data SET reading2 = CASE time WHEN '20261222075000' THEN -59 "
                "WHEN '20261222083000' THEN -50 ELSE -55 END");
    }
    test::MessageBoxAnswerer boxes;
    Tarnwick window(tmp.path());
    window.start();
    window.show();
    TrendWindow* trend = openTrend(window);
    QVERIFY(trend);
    trend->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
    QVERIFY(drawnWith(trend, 20006));
    QVERIFY(!trend->result()->marksComplete);
    QCustomPlot* plot = trend->readingPlot(trend::PlotReading2);
    QCPBars* band = trend->failBand(trend::PlotReading2);
    QTRY_COMPARE_WITH_TIMEOUT(band->dataCount(), 2, 30000);
    const double first = band->data()->at(0)->key;
    const double last = band->data()->at(1)->key;
    const QRect area = plot->axisRect()->rect();
    // How many pixels of the column at a key hold the band's tint.
    const auto tinted = [&](const QImage& image, double key) {
        const int x = int(std::floor(plot->xAxis->coordToPixel(key)));
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 200 && c.red() - c.green() > 40 && std::abs(c.green() - c.blue()) < 10;
        }
        return count;
    };
    QImage image;
    QTRY_VERIFY_WITH_TIMEOUT((image = plot->grab().toImage(), tinted(image, first) > area.height() / 2), 30000);
    QVERIFY(tinted(image, last) > area.height() / 2);
    QCOMPARE(tinted(image, (first + last) / 2), 0);
}

void TestTrendWindow::theYieldLabelFitsItsAxis_data()
{
    QTest::addColumn<Language>("language");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("label");
    const QString english = QStringLiteral("PASS / FAIL per hour");
    const QString chinese = QStringLiteral("每小时 PASS / FAIL");
    QTest::newRow("English, default size") << Language::English << QSize() << english;
    QTest::newRow("English, small") << Language::English << QSize(500, 320) << english;
    QTest::newRow("Chinese, default size") << Language::Chinese << QSize() << chinese;
    QTest::newRow("Chinese, small") << Language::Chinese << QSize(500, 320) << chinese;
}

// The label is drawn along the axis and cut where the plot ends: the
// whole of it lies within the axis' length, at whatever size the window takes.
void TestTrendWindow::theYieldLabelFitsItsAxis()
{
    QFETCH(Language, language);
    QFETCH(QSize, size);
    QFETCH(QString, label);
    const Translators translators(language);
    Started s({{ago(60), 1, QStringLiteral("PASS")}, {ago(30), 2, QStringLiteral("FAIL")}});
    TrendWindow* trend = openTrend(*s.window);
    QVERIFY(trend);
    QVERIFY(drawnWith(trend, 2));
    if (size.isValid()) {
        trend->resize(size);
        QCoreApplication::sendPostedEvents();
        trend->layout()->activate();
    }
    QCustomPlot* plot = trend->yieldPlot();
    QVERIFY(plot->isVisible());
    QCOMPARE(plot->yAxis->label(), label);
    const int length = QFontMetrics(plot->yAxis->labelFont()).horizontalAdvance(label);
    // As laid out for the plot's present size: the axis' length then is what the user sees.
    QTRY_VERIFY_WITH_TIMEOUT(
        plot->plotLayout()->outerRect() == plot->rect() && plot->axisRect()->rect().height() >= length, 30000);
    QVERIFY(plot->rect().contains(plot->axisRect()->rect()));
}

QTEST_MAIN(TestTrendWindow)
#include "test_trend_window.moc"
