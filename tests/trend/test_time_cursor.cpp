/*
 * Checks the arithmetic of the trend's keyboard control without any window: TimeCursor::move steps
 * a cursor by pixel columns and says how far the view must shift to keep it in sight, and
 * viewAfter turns a key into a new time range. The cursor keeps its place between moves, so each
 * case of the first test is a sequence whose order matters; viewAfter is checked one call at a
 * time.
 */
#include <QTest>

#include "trend/time_cursor.h"

using namespace tarnwick::trend;

namespace {

// A view of 1000 s from 5000 over 500 pixel columns: a column is 2 s.
constexpr TimeCursor::View kView {5000, 6000, 500};

// One call of move with what it must give: the view and columns go in, the cursor's time and the
// shift of the view come out.
struct Step {
    TimeCursor::View view;
    double columns;
    double at;
    double viewShift;
};

} // namespace

Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(ViewKey)

class TestTimeCursor : public QObject {
    Q_OBJECT
private slots:
    void moves_data();
    void moves();
    void keysMoveTheView_data();
    void keysMoveTheView();
};

void TestTimeCursor::moves_data()
{
    QTest::addColumn<QList<Step>>("steps");
    // The first move only places the cursor: (5000 + 6000) / 2 = 5500, with the one column asked
    // for not added.
    QTest::newRow("first put at the middle") << QList<Step> {{kView, 1, 5500, 0}};
    QTest::newRow("then a column at a time")
        << QList<Step> {{kView, 1, 5500, 0}, {kView, 1, 5502, 0}, {kView, -3, 5496, 0}, {kView, 50, 5596, 0}};
    // 5500 + 249 * 2 = 5998 is still inside; two more columns give 6002, 2 s past the end, so the
    // view shifts by 2.
    QTest::newRow("past the end it takes the view along")
        << QList<Step> {{kView, -1, 5500, 0}, {kView, 249, 5998, 0}, {kView, 2, 6002, 2}};
    QTest::newRow("past the start likewise") << QList<Step> {{kView, 1, 5500, 0}, {kView, -260, 4980, -20}};
    // The cursor at 5500 lies outside 6000 to 7000, so the move starts afresh at 6500 and the next
    // one counts columns again.
    QTest::newRow("out of the view, put at its middle again")
        << QList<Step> {{kView, 1, 5500, 0}, {{6000, 7000, 500}, 1, 6500, 0}, {{6000, 7000, 500}, 1, 6502, 0}};
    // With a width of 0 there is no column to divide by; a step is then the whole 10 s, from 5 to
    // 15, which is 5 past the end.
    QTest::newRow("a view not laid out yet") << QList<Step> {{{0, 10, 0}, 1, 5, 0}, {{0, 10, 0}, 1, 15, 5}};
}

void TestTimeCursor::moves()
{
    QFETCH(QList<Step>, steps);
    TimeCursor cursor;
    QVERIFY(!cursor.at());
    for (const Step& step : steps) {
        const TimeCursor::Moved moved = cursor.move(step.view, step.columns);
        QCOMPARE(moved.at, step.at);
        QCOMPARE(moved.viewShift, step.viewShift);
        QCOMPARE(cursor.at(), std::optional<double>(step.at));
    }
    cursor.clear();
    QVERIFY(!cursor.at());
}

void TestTimeCursor::keysMoveTheView_data()
{
    QTest::addColumn<ViewKey>("key");
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    QTest::addColumn<double>("toLower");
    QTest::addColumn<double>("toUpper");
    // The whole range ends at 9000.
    QTest::newRow("zoom in halves about the middle") << ViewKey::ZoomIn << 5000.0 << 6000.0 << 5250.0 << 5750.0;
    // Half of 6 s would be 3 s; the width stops at 4 s about the middle, 5003, which gives 5001 to
    // 5005.
    QTest::newRow("zoom in stops at four seconds") << ViewKey::ZoomIn << 5000.0 << 5006.0 << 5001.0 << 5005.0;
    QTest::newRow("zoom in at four seconds stays") << ViewKey::ZoomIn << 5000.0 << 5004.0 << 5000.0 << 5004.0;
    QTest::newRow("zoom out doubles about the middle") << ViewKey::ZoomOut << 5000.0 << 6000.0 << 4500.0 << 6500.0;
    QTest::newRow("a step back is a tenth") << ViewKey::StepBack << 5000.0 << 6000.0 << 4900.0 << 5900.0;
    QTest::newRow("a step on likewise") << ViewKey::StepOn << 5000.0 << 6000.0 << 5100.0 << 6100.0;
    QTest::newRow("a page back is all of it") << ViewKey::PageBack << 5000.0 << 6000.0 << 4000.0 << 5000.0;
    QTest::newRow("a page on likewise") << ViewKey::PageOn << 5000.0 << 6000.0 << 6000.0 << 7000.0;
    // The width of 1000 s is kept and the upper end set to 9000, so the lower is 8000.
    QTest::newRow("end: as wide, at the whole range's end") << ViewKey::End << 5000.0 << 6000.0 << 8000.0 << 9000.0;
}

void TestTimeCursor::keysMoveTheView()
{
    QFETCH(ViewKey, key);
    QFETCH(double, lower);
    QFETCH(double, upper);
    QFETCH(double, toLower);
    QFETCH(double, toUpper);
    const AxisView to = viewAfter(key, {lower, upper}, 9000);
    QCOMPARE(to.lower, toLower);
    QCOMPARE(to.upper, toUpper);
}

QTEST_GUILESS_MAIN(TestTimeCursor)
#include "test_time_cursor.moc"
