#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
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
#include "store/store.h"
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
        w.Load();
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

    // Cancel in the question: nothing is exported.
    void cancelledQuestionExportsNothing()
    {
        QTemporaryDir dir;
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        MessageBoxAnswerer boxes;
        Tarnwick w(dir.path());
        w.Load();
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
