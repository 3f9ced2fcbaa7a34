/*
 * Builds an offscreen screen that is too small for the window and checks how the window gives way.
 * The program's own main writes a screen description to a temporary file, points Qt at it through
 * environment variables and only then creates the application and runs the test class. The first
 * slot confirms that the simulated screen took effect; the second opens a running window and
 * compares its frame, status bar, controls and grid with the room available.
 */
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include "fault_fixture.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::RunningWindow;

// The window on a 1280 by 800 screen at twice the scale: 640 by 400
// logical pixels, less than the window's default size.
class TestWindowFit : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this slot first and skips the others if it fails, so the fit is not judged on a
    // wrongly configured screen.
    void initTestCase() { QCOMPARE(QGuiApplication::primaryScreen()->geometry().size() * 2, QSize(1280, 800)); }

    void windowOpensWithinTheScreenAndOnlyTheGridShrinks()
    {
        RunningWindow app;
        app.start();
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w, 30000));
        const QRect room = w.screen()->availableGeometry();
        QTRY_VERIFY2(w.frameGeometry().width() <= room.width() && w.frameGeometry().height() <= room.height(),
                     qPrintable(QStringLiteral("%1x%2 on %3x%4")
                                    .arg(w.frameGeometry().width())
                                    .arg(w.frameGeometry().height())
                                    .arg(room.width())
                                    .arg(room.height())));
        // The status line is on the screen, all of it.
        QStatusBar* bar = w.statusBar();
        QVERIFY(bar->isVisible());
        // QRect::bottom() is top + height - 1, the last row inside, so equal bottoms still fit.
        QVERIFY(QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size()).bottom() <= room.bottom());
        // The controls above the grid keep their sizes, all in view; the grid
        // has the rest.
        const QRect client = w.centralWidget()->rect();
        // Positions are left open: with its left edge at 344, Label1 would end at 344 + 393 = 737,
        // beyond 640.
        const std::pair<QWidget*, QSize> controls[] = {
            {test::Port(w), QSize(105, 25)},          {test::list232(w), QSize(97, 20)},
            {test::cmdProductDel(w), QSize(121, 33)}, {test::cmdExport(w), QSize(121, 33)},
            {test::Label1(w), QSize(393, 89)},
        };
        for (const auto& [control, size] : controls) {
            QCOMPARE(control->size(), size);
            const QRect inClient(control->mapTo(w.centralWidget(), QPoint(0, 0)), control->size());
            QVERIFY2(client.contains(inClient), qPrintable(control->objectName()));
        }
        DataGrid* grid = test::DataGrid1(w);
        QCOMPARE(grid->mapTo(w.centralWidget(), QPoint(0, 0)), QPoint(0, 104));
        QCOMPARE(grid->width(), client.width());
        QCOMPARE(grid->height(), client.height() - 104);
        // The height check above would also hold for an unshrunk window; this one demands less
        // than the default 496 - 104 = 392.
        QVERIFY(grid->height() < 496 - 104);
    }
};

int main(int argc, char* argv[])
{
    // Set before the application reads them.
    QTemporaryDir config;
    const QString screens = config.filePath(QStringLiteral("screens.json"));
    QFile file(screens);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                      R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
            < 0)
        qFatal("cannot write %s", qPrintable(screens));
    // Closing flushes the buffered text, so Qt finds the whole file when it starts.
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens));
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication application(argc, argv);
    TestWindowFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_fit.moc"
