#include <cmath>
#include <map>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include "fault_fixture.h"
#include "spreadsheet_export/export_job.h"
#include "ui/language.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::RunningWindow;

namespace {

// The contrast ratio of two colours as the web's accessibility guidelines
// measure it: 1 for the same colour, 21 for black on white.
double luminance(QRgb rgb)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of text drawn in rect: its background is the colour most of
// its pixels have, its text the pixel that stands out from it most.
double textContrast(const QImage& image, const QRect& rect)
{
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000u];
    QRgb background = 0;
    int most = 0;
    for (const auto& [rgb, count] : counts)
        if (count > most) {
            most = count;
            background = rgb;
        }
    double best = 1.0;
    for (const auto& [rgb, count] : counts)
        best = std::max(best, contrast(rgb, background));
    return best;
}

QPushButton* button(const QWidget& window, const QString& name) { return window.findChild<QPushButton*>(name); }

// A started window that has the keyboard, with the port list focused.
void startActive(RunningWindow& app)
{
    app.start();
    app.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(app.window.get(), 30000));
    test::list232(*app.window)->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(test::list232(*app.window)->hasFocus());
}

} // namespace

class TestWindowKeys : public QObject {
    Q_OBJECT

private slots:
    void highlightedPortIsReadable()
    {
        RunningWindow app;
        app.start();
        Tarnwick& w = *app.window;
        QVERIFY(QTest::qWaitForWindowExposed(&w, 30000));
        QComboBox* list = test::list232(w);
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        QAbstractItemView* popup = list->view();
        QTRY_VERIFY(popup->isVisible());
        QTest::keyClick(popup, Qt::Key_Down);
        const QModelIndex highlighted = popup->model()->index(1, 0);
        QTRY_COMPARE(popup->currentIndex(), highlighted);
        const QImage shown = popup->viewport()->grab().toImage();
        const QRect entry = popup->visualRect(highlighted).intersected(shown.rect());
        QVERIFY2(textContrast(shown, entry) >= 4.5, qPrintable(QString::number(textContrast(shown, entry))));
    }

    void focusIsDrawnOnEveryButton_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("delete") << QStringLiteral("cmdProductDel");
        QTest::newRow("export") << QStringLiteral("cmdExport");
    }
    // A mark around the button that stands out from what it covers (at
    // least 3 to 1), not a change of fill.
    void focusIsDrawnOnEveryButton()
    {
        QFETCH(QString, name);
        RunningWindow app;
        startActive(app);
        QPushButton* pushButton = button(*app.window, name);
        QVERIFY(pushButton);
        const QImage unfocused = pushButton->grab().toImage();
        pushButton->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(pushButton->hasFocus());
        const QImage focused = pushButton->grab().toImage();
        QCOMPARE(focused.size(), unfocused.size());
        int marked = 0;
        for (int y = 0; y < focused.height(); ++y)
            for (int x = 0; x < focused.width(); ++x)
                if (contrast(focused.pixel(x, y), unfocused.pixel(x, y)) >= 3.0)
                    ++marked;
        // At least once around the button, a pixel inside its edge.
        QVERIFY2(marked >= 2 * (focused.width() + focused.height()) - 12, qPrintable(QString::number(marked)));
    }

    void returnPressesTheFocusedButton_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("opens");
        QTest::newRow("delete") << QStringLiteral("cmdProductDel") << QStringLiteral("deleteQuestion");
        QTest::newRow("export") << QStringLiteral("cmdExport") << QStringLiteral("exportDialog");
    }
    void returnPressesTheFocusedButton()
    {
        QFETCH(QString, name);
        QFETCH(QString, opens);
        RunningWindow app;
        startActive(app);
        QPushButton* pushButton = button(*app.window, name);
        pushButton->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(pushButton->hasFocus());
        QTest::keyClick(pushButton, Qt::Key_Return);
        QDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = app.window->findChild<QDialog*>(opens)) && dialog->isVisible());
        dialog->reject();
    }

    // Through the file dialog, the range and the message that says what was
    // written: the keyboard is back on the export button.
    void focusReturnsToTheExportButtonAfterAnExport()
    {
        RunningWindow app;
        startActive(app);
        Tarnwick& w = *app.window;
        for (int i = 0; i < 3; ++i)
            app.instrument.write(test::frame(quint16(i), 0, 0, 0, 0));
        QTRY_COMPARE_WITH_TIMEOUT(test::DataGrid1(w)->model()->rowCount(), 3, 30000);
        QPushButton* exportButton = test::cmdExport(w);
        exportButton->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(exportButton->hasFocus());
        QTest::keyClick(exportButton, Qt::Key_Return);
        QFileDialog* files = nullptr;
        QTRY_VERIFY((files = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"))) && files->isVisible());
        QSignalSpy finished(w.exportJob(), &spreadsheet::ExportJob::finished);
        files->selectFile(QDir(app.dir).filePath(QStringLiteral("records.xlsx")));
        static_cast<QDialog*>(files)->accept();
        QDialog* range = nullptr;
        QTRY_VERIFY((range = w.findChild<QDialog*>(QStringLiteral("exportRangeDialog"))) && range->isVisible());
        range->accept();
        QVERIFY(finished.wait(60000));
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        QTRY_COMPARE_WITH_TIMEOUT(app.boxes.count(), 1, 30000);
        // The message answered, the window system gives the window back the keyboard.
        QTRY_VERIFY_WITH_TIMEOUT(!w.findChild<QMessageBox*>(), 30000);
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(exportButton), 30000);
    }

    // The note that says what an export wrote is closed from the keyboard
    // with Return, Space or Escape, which do nothing else: no second export
    // starts, and the keyboard is back on the export button.
    void theExportNoteClosesWithAKey_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }
    void theExportNoteClosesWithAKey()
    {
        QFETCH(int, key);
        const Translators english(Language::English);
        RunningWindow app;
        app.boxes.leaveAlone(QStringLiteral("exportNote"));
        startActive(app);
        Tarnwick& w = *app.window;
        app.instrument.write(test::frame(1, 0, 0, 0, 0));
        QTRY_COMPARE_WITH_TIMEOUT(test::DataGrid1(w)->model()->rowCount(), 1, 30000);
        QPushButton* exportButton = test::cmdExport(w);
        exportButton->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(exportButton->hasFocus());
        QTest::keyClick(exportButton, Qt::Key_Return);
        QFileDialog* files = nullptr;
        QTRY_VERIFY((files = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"))) && files->isVisible());
        files->selectFile(QDir(app.dir).filePath(QStringLiteral("records.csv")));
        static_cast<QDialog*>(files)->accept();
        QDialog* range = nullptr;
        QTRY_VERIFY((range = w.findChild<QDialog*>(QStringLiteral("exportRangeDialog"))) && range->isVisible());
        range->accept();
        QMessageBox* note = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((note = w.findChild<QMessageBox*>(QStringLiteral("exportNote"))) && note->isVisible(),
                                 60000);
        QCOMPARE(note->text(),
                 QStringLiteral("Exported 1 record to %1.")
                     .arg(QDir::toNativeSeparators(QDir(app.dir).filePath(QStringLiteral("records.csv")))));
        // The key goes where the window system sends the keyboard.
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == note->windowHandle(), 30000);
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key(key));
        QTRY_VERIFY_WITH_TIMEOUT(!w.findChild<QMessageBox*>(QStringLiteral("exportNote")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget*>(exportButton), 30000);
        QVERIFY(!w.findChild<QFileDialog*>(QStringLiteral("exportDialog")));
        QVERIFY(!w.findChild<QDialog*>(QStringLiteral("exportRangeDialog")));
    }
};

QTEST_MAIN(TestWindowKeys)
#include "test_window_keys.moc"
