#include <QApplication>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <qcustomplot.h>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "message_boxes.h"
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
    // What the operator sees: red on the plot.
    QTRY_VERIFY_WITH_TIMEOUT(holdsRed(trend->readingPlot(trend::PlotReading0)->grab().toImage()), 30000);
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

QTEST_MAIN(TestTrendWindow)
#include "test_trend_window.moc"
