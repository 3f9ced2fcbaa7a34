/*
 * Pins the main window's geometry at its default size and after growing. Each data row starts a
 * fresh window, enlarges it if the row asks for that, and compares rectangles measured from the
 * central widget's corner, so the frame and status bar don't shift the numbers.
 */
#include <QStatusBar>
#include <QTest>

#include "fault_fixture.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::RunningWindow;

namespace {

QRect inClient(const QWidget& control, const QMainWindow& window)
{
    return QRect(control.mapTo(window.centralWidget(), QPoint(0, 0)), control.size());
}

} // namespace

class TestWindowLayout : public QObject {
    Q_OBJECT

private slots:
    // The form's rectangles, in logical pixels: they stay where they are as
    // the window grows, and the grid takes the room below them.
    void controlsKeepTheFormsRectangles_data()
    {
        QTest::addColumn<QSize>("grownBy");
        // A default QSize is invalid (-1 by -1), which makes the test skip the resize.
        QTest::newRow("default size") << QSize();
        QTest::newRow("grown") << QSize(400, 250);
    }
    void controlsKeepTheFormsRectangles()
    {
        QFETCH(QSize, grownBy);
        RunningWindow app;
        app.start();
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w, 30000));
        QCOMPARE(w.centralWidget()->size(), QSize(739, 496));
        if (grownBy.isValid()) {
            w.resize(w.size() + grownBy);
            // Growing gives a client of 1139 by 746, which leaves the grid 746 - 104 = 642 high.
            QTRY_COMPARE(w.centralWidget()->size(), QSize(739, 496) + grownBy);
        }
        const QSize client = w.centralWidget()->size();
        QTRY_COMPARE(inClient(*test::DataGrid1(w), w), QRect(0, 104, client.width(), client.height() - 104));
        QCOMPARE(inClient(*test::Port(w), w), QRect(8, 8, 105, 25));
        QCOMPARE(inClient(*test::list232(w), w), QRect(8, 32, 97, 20));
        QCOMPARE(inClient(*test::cmdProductDel(w), w), QRect(136, 24, 121, 33));
        QCOMPARE(inClient(*test::cmdExport(w), w), QRect(136, 64, 121, 33));
        QCOMPARE(inClient(*test::Label1(w), w), QRect(344, 8, 393, 89));
    }
};

QTEST_MAIN(TestWindowLayout)
#include "test_window_layout.moc"
