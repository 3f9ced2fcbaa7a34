// A whole time pasted into the export range's fields, on a real X server:
// the offscreen platform has no selection for a middle click to paste.

#include <QApplication>
#include <QClipboard>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "ui/export_range_dialog.h"

using namespace tarnwick;

class TestTimePaste : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }

    // Pasted where the field has the keyboard, or where a middle click puts
    // it, whatever part of the field is selected: the field shows the time
    // pasted, and the range exported is that time.
    void aWholeTimePasted_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("shown");
        const QString whole = QStringLiteral("2027-01-04 13:26:45");
        for (const char* how : {"Ctrl+V", "Shift+Insert", "middle click"}) {
            for (const char* before : {"entered", "at its seconds", "all selected", "not entered"}) {
                if (QByteArray(before) == "not entered" && QByteArray(how) != "middle click")
                    continue;
                // The last as a spreadsheet's cell copies.
                for (const char* pasted : {"2027-01-04 13:26:45", "20270104132645", " 2027-01-04 13:26:45\n"})
                    QTest::addRow("%s, %s, \"%s\"", how, before, QByteArray(pasted).replace('\n', "\\n").constData())
                        << QString::fromLatin1(how) << QString::fromLatin1(before) << QString::fromLatin1(pasted)
                        << whole;
            }
        }
        // Less than a whole time goes into the part selected, as the field
        // takes it.
        QTest::newRow("Ctrl+V, entered, a year") << QStringLiteral("Ctrl+V") << QStringLiteral("entered")
                                                 << QStringLiteral("2027") << QStringLiteral("2027-12-31 00:00:00");
    }
    void aWholeTimePasted()
    {
        QFETCH(QString, how);
        QFETCH(QString, before);
        QFETCH(QString, pasted);
        QFETCH(QString, shown);
        ExportRangeDialog dialog(QDate(2026, 12, 31));
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog, 30000));
        auto* between = dialog.findChild<QRadioButton*>(QStringLiteral("timeRange"));
        between->click();
        between->setFocus(Qt::OtherFocusReason);
        auto* field = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeFrom"));
        auto* text = field->findChild<QLineEdit*>();
        if (before != QLatin1String("not entered")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(field->hasFocus());
        }
        if (before == QLatin1String("at its seconds"))
            QTest::keyClick(field, Qt::Key_End);
        else if (before == QLatin1String("all selected"))
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);

        if (how == QLatin1String("middle click")) {
            QApplication::clipboard()->setText(pasted, QClipboard::Selection);
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(QClipboard::Selection), pasted, 30000);
            QTest::mouseClick(text, Qt::MiddleButton, {}, text->rect().center());
        } else {
            QApplication::clipboard()->setText(pasted);
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), pasted, 30000);
            if (how == QLatin1String("Ctrl+V"))
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
            else
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Insert, Qt::ShiftModifier);
        }
        QTRY_COMPARE_WITH_TIMEOUT(field->text(), shown, 30000);
        QCOMPARE(dialog.range().from,
                 QDateTime::fromString(shown, QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                     .toString(QStringLiteral("yyyyMMddHHmmss")));
    }
};

QTEST_MAIN(TestTimePaste)
#include "test_time_paste.moc"
