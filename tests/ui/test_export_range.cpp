#include <QApplication>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "message_boxes.h"
#include "pty.h"
#include "record_table.h"
#include "spreadsheet_export/export_job.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/export_range_dialog.h"
#include "ui/language.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::MessageBoxAnswerer;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

namespace {

// On the indicator: a radio button takes clicks on its indicator and text only.
void choose(QRadioButton* button) { QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2)); }

QPushButton* okButton(QDialog& dialog) { return dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok); }

// Keys go where the keyboard is, as the operator's do.
void typeHere(const QString& text) { QTest::keyClicks(QApplication::focusWidget(), text); }
void pressHere(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    QTest::keyClick(QApplication::focusWidget(), key, modifiers);
}

// As X delivers keys from a US keyboard: a character that needs Shift comes
// between a press and a release of Shift, each a key event of its own.
void typeAsX(const QString& text)
{
    for (const QChar c : text) {
        QWidget* target = QApplication::focusWidget();
        const bool shifted = QStringLiteral("~!@#$%^&*()_+{}|:\"<>?").contains(c);
        const int key = QTest::asciiToKey(c.toLatin1());
        const Qt::KeyboardModifiers held = shifted ? Qt::ShiftModifier : Qt::NoModifier;
        if (shifted)
            QTest::simulateEvent(target, true, Qt::Key_Shift, Qt::NoModifier, QString(), false);
        QTest::simulateEvent(target, true, key, held, QString(c), false);
        QTest::simulateEvent(target, false, key, held, QString(c), false);
        if (shifted)
            QTest::simulateEvent(target, false, Qt::Key_Shift, Qt::ShiftModifier, QString(), false);
    }
}

void typeWith(const QString& keys, const QString& text)
{
    if (keys == QLatin1String("as X sends them"))
        typeAsX(text);
    else
        typeHere(text);
}

// The point in a field's text before the character at position.
QPoint pointBefore(QLineEdit* edit, int position)
{
    for (int x = 0; x < edit->width(); ++x)
        if (edit->cursorPositionAt(QPoint(x, edit->height() / 2)) >= position)
            return {x, edit->height() / 2};
    return {edit->width() - 1, edit->height() / 2};
}

bool hasFocus(QWidget* widget) { return widget->hasFocus() || widget->isAncestorOf(QApplication::focusWidget()); }

// The dialog shown and active, a time range chosen, the keyboard on the
// range's button.
void openWithRange(ExportRangeDialog& dialog)
{
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* between = dialog.findChild<QRadioButton*>(QStringLiteral("timeRange"));
    choose(between);
    between->setFocus(Qt::OtherFocusReason);
    QVERIFY(between->hasFocus());
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestExportRange : public QObject {
    Q_OBJECT

private slots:
    void offersAllRecordsOrARangeThatStartsAsToday()
    {
        ExportRangeDialog dialog(QDate(2026, 12, 22));
        dialog.show();
        auto* all = dialog.findChild<QRadioButton*>(QStringLiteral("allRecords"));
        auto* between = dialog.findChild<QRadioButton*>(QStringLiteral("timeRange"));
        auto* from = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeFrom"));
        auto* to = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeTo"));
        QVERIFY(all && between && from && to);
        QVERIFY(all->isChecked());
        QVERIFY(!from->isEnabled() && !to->isEnabled());
        QCOMPARE(from->text(), QStringLiteral("2026-12-22 00:00:00"));
        QCOMPARE(to->text(), QStringLiteral("2026-12-22 23:59:59"));
        QVERIFY(dialog.range().isAll());

        choose(between);
        QVERIFY(from->isEnabled() && to->isEnabled());
        QCOMPARE(dialog.range(), (spreadsheet::TimeRange {"20261222000000", "20261222235959"}));
        QVERIFY(okButton(dialog)->isEnabled());

        // A range that ends before it starts cannot be exported.
        from->setDateTime(QDateTime(QDate(2026, 12, 23), QTime(0, 0)));
        QVERIFY(!okButton(dialog)->isEnabled());
        to->setDateTime(QDateTime(QDate(2026, 12, 23), QTime(0, 0)));
        QVERIFY(okButton(dialog)->isEnabled());
        QCOMPARE(dialog.range(), (spreadsheet::TimeRange {"20261223000000", "20261223000000"}));

        choose(all);
        QVERIFY(dialog.range().isAll());
        QVERIFY(okButton(dialog)->isEnabled());
    }

    // However the operator comes into a field, a whole date and time typed
    // into it is the one it shows and the one exported, with its separators
    // or as digits only; coming back to a field left at its seconds, or Home
    // or Ctrl+A in it, starts the typing at the year all the same.
    void aWholeTimeTypedIntoAField_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("typed");
        const QStringList entries {QStringLiteral("Tab"),   QStringLiteral("Shift+Tab back"),
                                   QStringLiteral("click"), QStringLiteral("click back"),
                                   QStringLiteral("Home"),  QStringLiteral("Ctrl+A")};
        for (const QString& entry : entries) {
            for (const char* keys : {"one event a character", "as X sends them"}) {
                for (const char* typed : {"2026-12-24 13:26:45", "20261224132645"})
                    QTest::addRow("%s, %s, %s", qPrintable(entry), keys, typed)
                        << entry << QString::fromLatin1(keys) << QString::fromLatin1(typed);
            }
        }
    }
    void aWholeTimeTypedIntoAField()
    {
        QFETCH(QString, entry);
        QFETCH(QString, keys);
        QFETCH(QString, typed);
        ExportRangeDialog dialog(QDate(2026, 12, 31));
        openWithRange(dialog);
        auto* from = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeFrom"));
        auto* to = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeTo"));
        auto* fromText = from->findChild<QLineEdit*>();
        // Into the field, to its seconds, and out again, as a first edit leaves it.
        const auto leftAtItsSeconds = [&] {
            pressHere(Qt::Key_Tab);
            QVERIFY(hasFocus(from));
            pressHere(Qt::Key_End);
            pressHere(Qt::Key_Tab);
            QVERIFY(hasFocus(to));
        };
        if (entry == QLatin1String("Tab")) {
            pressHere(Qt::Key_Tab);
        } else if (entry == QLatin1String("Shift+Tab back")) {
            leftAtItsSeconds();
            pressHere(Qt::Key_Backtab, Qt::ShiftModifier);
        } else if (entry == QLatin1String("click")) {
            QTest::mouseClick(fromText, Qt::LeftButton, {}, QPoint(fromText->width() / 2, fromText->height() / 2));
        } else if (entry == QLatin1String("click back")) {
            leftAtItsSeconds();
            QTest::mouseClick(fromText, Qt::LeftButton, {}, QPoint(fromText->width() - 4, fromText->height() / 2));
        } else {
            pressHere(Qt::Key_Tab);
            pressHere(Qt::Key_Right);
            pressHere(Qt::Key_Right);
            if (entry == QLatin1String("Home"))
                pressHere(Qt::Key_Home);
            else
                pressHere(Qt::Key_A, Qt::ControlModifier);
        }
        QVERIFY(hasFocus(from));
        typeWith(keys, typed);
        QCOMPARE(from->text(), QStringLiteral("2026-12-24 13:26:45"));
        QCOMPARE(dialog.range(), (spreadsheet::TimeRange {"20261224132645", "20261231235959"}));

        // The next field, typed into the same way, takes its own whole time.
        pressHere(Qt::Key_Tab);
        QVERIFY(hasFocus(to));
        typeWith(keys, typed.contains(u':') ? QStringLiteral("2026-12-24 19:30:15") : QStringLiteral("20261224193015"));
        QCOMPARE(to->text(), QStringLiteral("2026-12-24 19:30:15"));
        QCOMPARE(dialog.range(), (spreadsheet::TimeRange {"20261224132645", "20261224193015"}));
    }

    // A part of the field selected with the mouse, several of its parts or
    // all of it, and typed over: what is typed starts at the first part
    // selected, the parts before it stay.
    void aSelectedPartTypedOver_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        const struct {
            const char* name;
            int from;
            int to;
            const char* typed;
            const char* shown;
        } cases[] = {
            {"the time", 11, 19, "13:26:45", "2026-12-31 13:26:45"},
            {"the time, digits only", 11, 19, "132645", "2026-12-31 13:26:45"},
            {"the date", 0, 10, "2027-01-04", "2027-01-04 00:00:00"},
            {"from the month on", 5, 19, "01-04 13:26:45", "2026-01-04 13:26:45"},
            {"the minutes", 14, 16, "26", "2026-12-31 00:26:00"},
            {"all of it", 0, 19, "2027-01-04 13:26:45", "2027-01-04 13:26:45"},
            {"all of it, digits only", 0, 19, "20270104132645", "2027-01-04 13:26:45"},
        };
        for (const auto& c : cases)
            QTest::newRow(c.name) << c.from << c.to << QString::fromLatin1(c.typed) << QString::fromLatin1(c.shown);
    }
    void aSelectedPartTypedOver()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        ExportRangeDialog dialog(QDate(2026, 12, 31));
        openWithRange(dialog);
        auto* field = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeFrom"));
        auto* text = field->findChild<QLineEdit*>();
        pressHere(Qt::Key_Tab);
        QVERIFY(hasFocus(field));
        QTest::mousePress(text, Qt::LeftButton, {}, pointBefore(text, from));
        QTest::mouseMove(text, pointBefore(text, to));
        QTest::mouseRelease(text, Qt::LeftButton, {}, pointBefore(text, to));
        QCOMPARE(text->selectedText(), text->text().mid(from, to - from));
        typeAsX(typed);
        QCOMPARE(field->text(), shown);
    }

    // A click into a field already entered picks the part under it, which
    // the digits typed then replace alone.
    void aClickInAnEnteredFieldChangesOnePart()
    {
        ExportRangeDialog dialog(QDate(2026, 12, 31));
        openWithRange(dialog);
        auto* from = dialog.findChild<QDateTimeEdit*>(QStringLiteral("rangeFrom"));
        auto* fromText = from->findChild<QLineEdit*>();
        pressHere(Qt::Key_Tab);
        QVERIFY(hasFocus(from));
        // Past the end of the text: the seconds.
        QTest::mouseClick(fromText, Qt::LeftButton, {}, QPoint(fromText->width() - 4, fromText->height() / 2));
        typeHere(QStringLiteral("42"));
        QCOMPARE(from->text(), QStringLiteral("2026-12-31 00:00:42"));
    }

    // Ending before it starts, the range cannot be exported, and the dialog
    // says why in the program's language.
    void saysWhyARangeThatEndsBeforeItStartsIsNotExported_data()
    {
        QTest::addColumn<Language>("language");
        QTest::addColumn<QString>("reason");
        QTest::newRow("English")
            << Language::English
            << QStringLiteral("The range ends before it starts: set \"To\" to the time of \"From\" or later.");
        QTest::newRow("Chinese") << Language::Chinese
                                 << QStringLiteral("范围的结束早于开始：请把“到”设为“从”的时间或更晚。");
    }
    void saysWhyARangeThatEndsBeforeItStartsIsNotExported()
    {
        QFETCH(Language, language);
        QFETCH(QString, reason);
        const Translators translators(language);
        ExportRangeDialog dialog(QDate(2026, 12, 22));
        openWithRange(dialog);
        auto* label = dialog.findChild<QLabel*>(QStringLiteral("rangeReason"));
        QVERIFY(label);
        QVERIFY(!label->isVisible());
        QVERIFY(okButton(dialog)->isEnabled());

        pressHere(Qt::Key_Tab);
        typeHere(QStringLiteral("20261223000000"));
        QVERIFY(!okButton(dialog)->isEnabled());
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(), reason);
        // Read whole, inside the dialog.
        QVERIFY(dialog.rect().contains(QRect(label->mapTo(&dialog, QPoint(0, 0)), label->size())));
        QVERIFY(label->height() >= label->heightForWidth(label->width()));

        pressHere(Qt::Key_Tab);
        typeHere(QStringLiteral("20261223000000"));
        QVERIFY(okButton(dialog)->isEnabled());
        QVERIFY(!label->isVisible());

        pressHere(Qt::Key_Home);
        typeHere(QStringLiteral("20261222235959"));
        QVERIFY(label->isVisible());
        choose(dialog.findChild<QRadioButton*>(QStringLiteral("allRecords")));
        QVERIFY(okButton(dialog)->isEnabled());
        QVERIFY(!label->isVisible());
    }

    // The export button, a file name, then one day: the file holds that
    // day's records, both ends included, and frames go on being stored
    // while the question is open.
    void aDaysExportFromTheWindow()
    {
        const Translators english(Language::English);
        QTemporaryDir dir;
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        MessageBoxAnswerer boxes;
        {
            sqlite::Db db = sqlite::Db::open(storePath(dir.path()), sqlite::Db::Mode::ReadWriteCreate);
            test::makeRecordTable(db);
            int n = 0;
            // The last three, written by another program, hold no time: a
            // 13-digit text and an hour 24 fall in the day as text would.
            for (const char* time : {"20250614235959", "20250615000000", "20250615120000", "20250615235959",
                                     "20250616000000", "2025061512000", "20250615240000", "abc"}) {
                sqlite::Stmt insert(db,
                                    QStringLiteral("INSERT INTO data (time, reading0, reading1, reading2, result, "
                                                   "reading4) VALUES (?1, ?2, 0.5, 0, 'PASS', 0)"));
                insert.bind(1, QVariant(QString::fromLatin1(time)));
                insert.bind(2, std::int64_t(++n));
                insert.step();
            }
        }
        Tarnwick w(dir.path());
        w.start();
        w.show();

        const QDate before = QDate::currentDate();
        QTest::mouseClick(test::cmdExport(w), Qt::LeftButton);
        auto* files = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"));
        QVERIFY(files);
        const QString out = dir.filePath(QStringLiteral("day.csv"));
        files->selectFile(out);
        static_cast<QDialog*>(files)->accept();

        auto* dialog = w.findChild<ExportRangeDialog*>(QStringLiteral("exportRangeDialog"));
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QVERIFY(!w.exportJob()->isRunning());
        auto* from = dialog->findChild<QDateTimeEdit*>(QStringLiteral("rangeFrom"));
        auto* to = dialog->findChild<QDateTimeEdit*>(QStringLiteral("rangeTo"));
        const QDate after = QDate::currentDate();
        QVERIFY(from->date() == before || from->date() == after);
        QCOMPARE(to->date(), from->date());

        instrument.write(test::frame(6, 0, 0, 0, 0));
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 9);

        choose(dialog->findChild<QRadioButton*>(QStringLiteral("timeRange")));
        // A day of the past: the frame just stored is not part of it.
        from->setDateTime(QDateTime(QDate(2025, 6, 15), QTime(0, 0, 0)));
        to->setDateTime(QDateTime(QDate(2025, 6, 15), QTime(23, 59, 59)));
        QSignalSpy finished(w.exportJob(), &spreadsheet::ExportJob::finished);
        QTest::mouseClick(okButton(*dialog), Qt::LeftButton);
        QVERIFY(w.exportJob()->isRunning());
        QVERIFY(finished.wait(60000));
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        QCOMPARE(finished.at(0).at(2).value<quint64>(), 3u);
        QCOMPARE(readAll(out),
                 QByteArray("\xEF\xBB\xBF"
                            "time,reading0,reading1,reading2,result,reading4\r\n"
                            "2025-06-15 00:00:00,2,0.5,0,PASS,0\r\n"
                            "2025-06-15 12:00:00,3,0.5,0,PASS,0\r\n"
                            "2025-06-15 23:59:59,4,0.5,0,PASS,0\r\n"));
        QTRY_COMPARE(boxes.count(), 1); // what was written, and what was not
        QCOMPARE(boxes.seen().at(0).text,
                 QStringLiteral("Exported 3 records to %1.\n3 records without a valid time of reception were left out "
                                "of the range; an export of all records includes them.")
                     .arg(QDir::toNativeSeparators(out)));
    }

    // A name with another extension is refused in the file dialog itself,
    // which says why and stays open; the name mended there, the range is
    // asked and the file written has the extension the dialog was given.
    void aNameWithAnotherExtensionIsRefusedInTheFileDialog()
    {
        const Translators english(Language::English);
        QTemporaryDir dir;
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.start();
        w.show();
        QTest::mouseClick(test::cmdExport(w), Qt::LeftButton);
        auto* files = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"));
        QVERIFY(files);
        QVERIFY(QTest::qWaitForWindowActive(files));
        auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setFocus(Qt::OtherFocusReason);
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("report.xls"));
        QTest::keyClick(name, Qt::Key_Return);

        QTRY_COMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen().at(0).text,
                 QStringLiteral("Cannot export to report.xls: the file name must end in .xlsx or .csv. A name typed "
                                "without an extension takes the one of the chosen file type."));
        QVERIFY(files->isVisible());
        QVERIFY(!w.findChild<ExportRangeDialog*>());
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("report.xls"))));
        // Back in the name, which the next keys replace.
        QTRY_VERIFY(name->hasFocus());
        QCOMPARE(name->selectedText(), QStringLiteral("report.xls"));

        QTest::keyClicks(name, QStringLiteral("report"));
        QTest::keyClick(name, Qt::Key_Return);
        ExportRangeDialog* range = nullptr;
        QTRY_VERIFY((range = w.findChild<ExportRangeDialog*>()) && range->isVisible());
        QSignalSpy finished(w.exportJob(), &spreadsheet::ExportJob::finished);
        QTest::mouseClick(okButton(*range), Qt::LeftButton);
        QVERIFY(finished.wait(60000));
        QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
        const QString written = dir.filePath(QStringLiteral("report.xlsx"));
        QVERIFY(readAll(written).startsWith("PK"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).filter(QStringLiteral("report")),
                 QStringList {QStringLiteral("report.xlsx")});
    }

    // Cancel in the question: nothing is exported.
    void cancelledQuestionExportsNothing()
    {
        QTemporaryDir dir;
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.start();
        w.show();
        QTest::mouseClick(test::cmdExport(w), Qt::LeftButton);
        auto* files = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"));
        QVERIFY(files);
        const QString out = dir.filePath(QStringLiteral("none.xlsx"));
        files->selectFile(out);
        static_cast<QDialog*>(files)->accept();
        auto* dialog = w.findChild<ExportRangeDialog*>(QStringLiteral("exportRangeDialog"));
        QVERIFY(dialog);
        dialog->reject();
        QVERIFY(!w.exportJob()->isRunning());
        QVERIFY(test::cmdExport(w)->isEnabled());
        QVERIFY(!QFileInfo::exists(out));
    }
};

QTEST_MAIN(TestExportRange)
#include "test_export_range.moc"
