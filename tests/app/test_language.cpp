/*
 * Checks how the language is chosen and what then appears in it: window texts, dialogs, plural
 * forms and command-line output. The tests that depend on a setting write it to a fresh temporary
 * folder, then either ask languageFor() about that folder or run the program there. Where a window
 * is involved, the order is fixed: settings file, translators, window, then frames sent through a
 * pseudo-terminal standing in for Com 1. The window is driven through its own controls, and
 * message boxes are answered by a helper, except the delete question, which the test reads and
 * cancels itself. Expected texts sit in the data tables, one row per language or case.
 */
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "message_boxes.h"
#include "pty.h"
#include "serial/serial_line.h"
#include "settings/settings_file.h"
#include "settings_text.h"
#include "ui/instructions.h"
#include "ui/language.h"
#include "ui/status_line.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

using namespace tarnwick;
using tarnwick::test::MessageBoxAnswerer;
using tarnwick::test::Pty;
using tarnwick::test::ScopedComPort;

// Lets Language be a column of a data table, which keeps its cells by meta type.
Q_DECLARE_METATYPE(tarnwick::Language)

namespace {

// QVERIFY returns only from this helper. If the write fails, the calling test is marked as failed
// but still runs on, without the setting it asked for.
void setLanguage(const QString& dir, const QString& language)
{
    QVERIFY(test::writeSettings(dir, "[ui]\nlanguage=" + language.toUtf8() + '\n'));
}

// Qt's own labels, such as Cancel, come from a translation file that is installed separately from
// the program. Tests ask here first, so that a machine without that file does not fail them.
bool qtHasChinese()
{
    return QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm"));
}

} // namespace

class TestLanguage : public QObject {
    Q_OBJECT

private slots:
    // A setting of "zh" or "en" decides alone. An empty or unknown one leaves the choice to the
    // locale, where Chinese of any territory listed gives Chinese and the other locales give
    // English.
    void settingWinsOverTheSystemLocale_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<Language>("expected");
        QTest::newRow("zh on an English system") << "zh"
                                                 << "en_US" << Language::Chinese;
        QTest::newRow("en on a Chinese system") << "en"
                                                << "zh_CN" << Language::English;
        QTest::newRow("zh on a Chinese system") << "zh"
                                                << "zh_CN" << Language::Chinese;
        QTest::newRow("none, Chinese system") << ""
                                              << "zh_CN" << Language::Chinese;
        // Chinese is matched by language and not by territory: zh_TW and zh_SG must not drop to
        // English for not being zh_CN.
        QTest::newRow("none, Taiwan") << ""
                                      << "zh_TW" << Language::Chinese;
        QTest::newRow("none, Singapore") << ""
                                         << "zh_SG" << Language::Chinese;
        QTest::newRow("none, English system") << ""
                                              << "en_GB" << Language::English;
        QTest::newRow("none, German system") << ""
                                             << "de_DE" << Language::English;
        QTest::newRow("none, Japanese system") << ""
                                               << "ja_JP" << Language::English;
        QTest::newRow("none, C locale") << ""
                                        << "C" << Language::English;
        // An unknown value counts as no setting, not as English: "fr" on zh_CN still gives
        // Chinese. In the next row "chinese" is not taken as another spelling of "zh", so en_US
        // decides and the result is English.
        QTest::newRow("unknown value, Chinese system") << "fr"
                                                       << "zh_CN" << Language::Chinese;
        QTest::newRow("unknown value, English system") << "chinese"
                                                       << "en_US" << Language::English;
    }
    void settingWinsOverTheSystemLocale()
    {
        QFETCH(QString, setting);
        QFETCH(QString, locale);
        QFETCH(Language, expected);
        // The locale is passed in as an argument, so each case runs the same whatever the locale
        // of the machine.
        QCOMPARE(chooseLanguage(setting, QLocale(locale)), expected);
    }

    void settingIsReadFromTheFileBesideTheProgram_data()
    {
        QTest::addColumn<QString>("fileText");
        QTest::addColumn<Language>("expected");
        QTest::newRow("zh") << "[ui]\nlanguage=zh\n" << Language::Chinese;
        QTest::newRow("en") << "[ui]\nlanguage=en\n" << Language::English;
        // Blanks around the key and the value, and capitals in the value, must not matter: " ZH "
        // has to count as "zh" and not as an unknown value.
        QTest::newRow("spaces and capitals") << "[ui]\nlanguage = ZH \n" << Language::Chinese;
    }
    void settingIsReadFromTheFileBesideTheProgram()
    {
        QFETCH(QString, fileText);
        QFETCH(Language, expected);
        QTemporaryDir dir;
        QFile file(SettingsFile::pathIn(dir.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(fileText.toUtf8());
        // QFile buffers what is written. Without closing first, languageFor() could read a file
        // that is still empty.
        file.close();
        QCOMPARE(languageFor(dir.path()), expected);
    }

    void withoutTheSettingTheSystemDecides()
    {
        QTemporaryDir dir;
        // The folder has no settings file, which must count the same as an empty setting. The
        // expected value is worked out from the running system, so the test holds on any machine.
        QCOMPARE(languageFor(dir.path()), chooseLanguage(QString(), QLocale::system()));
    }

    // The program's own texts follow the language; the instrument's captions
    // and the port warning read the same in both.
    void windowSpeaksTheChosenLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("openPort");
        QTest::addColumn<QString>("records");
        QTest::addColumn<QString>("exportButton");
        QTest::addColumn<QString>("exportTitle");
        QTest::addColumn<QString>("qtFileName");
        QTest::addColumn<QString>("rangeTitle");
        QTest::addColumn<QString>("qtCancel");
        QTest::addColumn<QString>("exported");
        QTest::addColumn<QString>("deleteQuestion");
        QTest::addColumn<QString>("deleteTitle");
        QTest::addColumn<QString>("deleteButton");
        QTest::addColumn<QString>("lastInstruction");
        QTest::newRow("zh") << "zh"
                            << "Tarnwick - MX5310 测试记录"
                            << "已打开"
                            << "记录 2 条"
                            << "导出Excel（Export）"
                            << "导出Excel"
                            << "文件名称(&N)："
                            << "导出记录"
                            << "取消"
                            << "已导出 2 条记录到 "
                            << "删除全部 2 条记录？"
                            << "删除记录"
                            << "删除"
                            << "5.点击<导出Excel>按钮即可另存为EXCEL文件.";
        // The last instruction stays Chinese in the English row too; only the button's name
        // between the angle brackets changes.
        QTest::newRow("en") << "en"
                            << "Tarnwick - MX5310 test records"
                            << "open"
                            << "records: 2"
                            << "Export to Excel"
                            << "Export"
                            << "File &name:"
                            << "Export records"
                            << "Cancel"
                            << "Exported 2 records to "
                            << "Delete all 2 records?"
                            << "Delete records"
                            << "Delete"
                            << "5.点击<Export to Excel>按钮即可另存为EXCEL文件.";
    }
    // The steps share one window and one list of answered boxes, so their order matters: the port
    // warning is box 0 and the export report is box 1. A step that raises another box in between
    // shifts these indexes.
    void windowSpeaksTheChosenLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, openPort);
        QFETCH(QString, records);
        QFETCH(QString, exportButton);
        QFETCH(QString, exportTitle);
        QFETCH(QString, qtFileName);
        QFETCH(QString, rangeTitle);
        QFETCH(QString, qtCancel);
        QFETCH(QString, exported);
        QFETCH(QString, deleteQuestion);
        QFETCH(QString, deleteTitle);
        QFETCH(QString, deleteButton);
        QFETCH(QString, lastInstruction);

        QTemporaryDir dir;
        setLanguage(dir.path(), language);
        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        // Nothing exists at this path, so choosing Com 2 further down has to fail and raise the
        // warning.
        ScopedComPort com2(2, dir.filePath(QStringLiteral("no-such-device")));
        // Must come after the setting is written, since the language is read from it here, and
        // before the window, whose texts are looked up as they are set. Being declared first, it
        // also outlives the window.
        const Translators translators(languageFor(dir.path()));
        QVERIFY(translators.programTranslationInstalled());

        MessageBoxAnswerer boxes;
        // This box has to stay open, so that the test can read its title, text and buttons before
        // it presses Cancel.
        boxes.leaveAlone(QStringLiteral("deleteQuestion"));
        Tarnwick w(dir.path());
        w.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Two frames make the two records that the status line, the export report and the delete
        // question count below.
        instrument.write(test::frame(1, 2, 3, 0, 5) + test::frame(1, 2, 3, 1, 5));

        QCOMPARE(w.windowTitle(), title);
        // The line is cut at its separators and a whole section has to match, so "records: 2" is
        // not satisfied by "records: 20". It is polled because the frames are read only while the
        // event loop runs.
        QTRY_VERIFY2(test::statusLine(w)->fullText().split(QStringLiteral("  |  ")).contains(records),
                     qPrintable(test::statusLine(w)->fullText()));
        QVERIFY2(test::statusLine(w)->toolTip().startsWith(
                     QStringLiteral("Com 1 (%1) %2").arg(instrument.slavePath(), openPort)),
                 qPrintable(test::statusLine(w)->toolTip()));
        QCOMPARE(test::cmdExport(w)->text(), exportButton);

        QCOMPARE(test::Port(w)->text(), QStringLiteral("Port(通讯端口)"));
        QCOMPARE(test::cmdProductDel(w)->text(), QStringLiteral("删除记录（Delete）"));
        QCOMPARE(test::Label1(w)->property("caption").toString(), instructionsCaption());
        QCOMPARE(test::Label1(w)->text().split(u'\n').first(), QStringLiteral("操作说明:"));
        // The export button's name in the last line is the one the button shows.
        QCOMPARE(test::Label1(w)->text().split(u'\n').last(), lastInstruction);
        QStringList entries;
        for (int i = 0; i < test::list232(w)->count(); ++i)
            entries << test::list232(w)->itemText(i);
        // All four ports are offered in this order, although only the first two are given a device
        // here.
        QCOMPARE(entries, (QStringList {"Com 1", "Com 2", "Com 3", "Com 4"}));
        for (const QString& line : instructionLines())
            QVERIFY(test::Label1(w)->text().contains(line));

        // A port that cannot be used: the warning's own words in every language.
        test::list232(w)->setCurrentIndex(1);
        // setCurrentIndex() does not emit activated(), which QComboBox keeps for a choice made by
        // the user, so the test emits it. The count is then checked without waiting: the warning
        // must have been raised and answered before the emit returns.
        emit test::list232(w)->activated(1);
        QCOMPARE(boxes.count(), 1);
        QCOMPARE(boxes.seen().at(0).title, QStringLiteral("警告"));
        QCOMPARE(boxes.seen().at(0).text, QStringLiteral("该端口不能正常使用,请确认后重新选择"));

        // The export's file dialog: its title is the program's, its labels Qt's.
        test::cmdExport(w)->click();
        QFileDialog* dialog = nullptr;
        // The test relies on click() returning while the dialog is still open. The pointer is
        // assigned inside the polled condition, so it is set once the dialog has been found.
        QTRY_VERIFY((dialog = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"))) != nullptr);
        QCOMPARE(dialog->windowTitle(), exportTitle);
        // English labels are built into Qt and can always be checked; Chinese ones only where
        // their file is installed. If it is there, the program must also have loaded it, which the
        // next check demands.
        const bool qtTexts = language == QLatin1String("en") || qtHasChinese();
        if (qtTexts) {
            QVERIFY(translators.qtTranslationInstalled() || language == QLatin1String("en"));
            // This is the name the label has in Qt's own widget dialog; a native file dialog would
            // not provide it.
            auto* label = dialog->findChild<QLabel*>(QStringLiteral("fileNameLabel"));
            QVERIFY(label);
            QCOMPARE(label->text(), qtFileName);
        } else {
            qWarning("Qt's Chinese translations are not installed (qt6-translations-l10n); Qt's labels not checked");
        }
        const QString target = dir.filePath(QStringLiteral("out.csv"));
        dialog->selectFile(target);
        // accept() is protected in QFileDialog but public in QDialog. The cast makes it callable,
        // and being virtual it still runs the file dialog's version.
        static_cast<QDialog*>(dialog)->accept();

        // Then the range, and the export's own report when it is done.
        QDialog* range = nullptr;
        QTRY_VERIFY((range = w.findChild<QDialog*>(QStringLiteral("exportRangeDialog"))) != nullptr);
        QCOMPARE(range->windowTitle(), rangeTitle);
        if (qtTexts) {
            auto* buttons = range->findChild<QDialogButtonBox*>();
            QVERIFY(buttons);
            QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), qtCancel);
        }
        // The range is accepted as it opens, and the report must then count both records.
        range->accept();
        // The warning was the first box, so the export's report makes two. Only its beginning is
        // compared below, since the text goes on after the count.
        QTRY_COMPARE(boxes.count(), 2);
        QCOMPARE(boxes.seen().at(1).title, exportTitle);
        QVERIFY2(boxes.seen().at(1).text.startsWith(exported), qPrintable(boxes.seen().at(1).text));
        QVERIFY(QFile::exists(target));

        // The delete question: the program's words on Qt's box, under a title
        // short enough for a title bar.
        test::cmdProductDel(w)->click();
        QMessageBox* question = nullptr;
        QTRY_VERIFY((question = w.findChild<QMessageBox*>(QStringLiteral("deleteQuestion"))) != nullptr);
        QCOMPARE(question->windowTitle(), deleteTitle);
        QCOMPARE(question->text(), deleteQuestion);
        // The confirming button carries the program's own text and is found by object name. Cancel
        // is a standard button worded by Qt, so it is checked only where Qt's texts can be.
        QCOMPARE(question->findChild<QPushButton*>(QStringLiteral("confirmDelete"))->text(), deleteButton);
        if (qtTexts)
            QCOMPARE(question->button(QMessageBox::Cancel)->text(), qtCancel);
        question->button(QMessageBox::Cancel)->click();
        // Waits until the box is gone from the window's children, which may take a further turn of
        // the event loop.
        QTRY_VERIFY(!w.findChild<QMessageBox*>(QStringLiteral("deleteQuestion")));
    }

    // A count reads as the language says it: "1 record", "2 records".
    void countsTakeTheirPluralForm_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("frames");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("deleteQuestion");
        QTest::newRow("en, one") << "en" << 1 << "1 record waiting to be saved"
                                 << "Delete the 1 record?";
        QTest::newRow("en, two") << "en" << 2 << "2 records waiting to be saved"
                                 << "Delete all 2 records?";
        // English uses the plural for zero. The waiting text is empty because no notice is checked
        // for zero frames.
        QTest::newRow("en, none") << "en" << 0 << ""
                                  << "Delete all 0 records?";
        // Chinese has a single form, so one record reads "全部 1 条" where English has a sentence of
        // its own for one.
        QTest::newRow("zh, one") << "zh" << 1 << "1 条记录等待保存"
                                 << "删除全部 1 条记录？";
    }
    void countsTakeTheirPluralForm()
    {
        QFETCH(QString, language);
        QFETCH(int, frames);
        QFETCH(QString, waiting);
        QFETCH(QString, deleteQuestion);
        QTemporaryDir dir;
        setLanguage(dir.path(), language);
        const Translators translators(languageFor(dir.path()));

        // The notice is asked for directly, so no failing store is needed. Comparing the start is
        // enough to tell the forms apart: "1 records waiting" would not begin with "1 record
        // waiting".
        if (frames > 0)
            QVERIFY2(rowsAtRiskNotice(frames, -1, QString()).startsWith(waiting),
                     qPrintable(rowsAtRiskNotice(frames, -1, QString())));

        Pty instrument;
        ScopedComPort com1(1, instrument.slavePath());
        MessageBoxAnswerer boxes;
        boxes.leaveAlone(QStringLiteral("deleteQuestion"));
        Tarnwick w(dir.path());
        w.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QByteArray bytes;
        for (int i = 0; i < frames; ++i)
            bytes += test::frame(1, 2, 3, 0, 5);
        instrument.write(bytes);
        // The rows must be in before the click, so that the question counts them all. Identical
        // frames are not merged: two equal ones make two rows. With no frames nothing is sent and
        // the grid stays at 0.
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), frames);
        test::cmdProductDel(w)->click();
        QMessageBox* question = nullptr;
        QTRY_VERIFY((question = w.findChild<QMessageBox*>(QStringLiteral("deleteQuestion"))) != nullptr);
        QCOMPARE(question->text(), deleteQuestion);
        question->button(QMessageBox::Cancel)->click();
    }

    // The command line (help and export messages) follows the same setting.
    void commandLineSpeaksTheChosenLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("helpStart");
        QTest::addColumn<QString>("noDatabase");
        QTest::newRow("zh") << "zh"
                            << "用法：tarnwick"
                            << "tarnwick: 数据库";
        QTest::newRow("en") << "en"
                            << "Usage: tarnwick"
                            << "tarnwick: there is no database";
    }
    void commandLineSpeaksTheChosenLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, helpStart);
        QFETCH(QString, noDatabase);
        QTemporaryDir dir;
        // The program reads tarnwick.ini beside itself, so a copy runs here.
        const QString program = dir.filePath(QStringLiteral("tarnwick"));
        // The copy starts in a folder that holds only itself and the settings file written below,
        // so it finds no database there.
        QVERIFY(QFile::copy(QStringLiteral(TARNWICK_EXECUTABLE), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        setLanguage(dir.path(), language);

        // Returns the child's output, or a text that cannot match the expected start: empty if it
        // did not start or finish within 60 seconds, "exit N" for another exit code. The
        // comparison then fails and prints the reason.
        const auto run = [&](const QStringList& arguments, int expectedExit) {
            QProcess child;
            child.start(program, arguments);
            if (!child.waitForFinished(60000))
                return QString();
            if (child.exitCode() != expectedExit)
                return QStringLiteral("exit %1").arg(child.exitCode());
            // Standard output comes first, then standard error, so a message is found whichever of
            // the two it was written to.
            return QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
        };
        const QString help = run({QStringLiteral("--help")}, 0);
        QVERIFY2(help.startsWith(helpStart), qPrintable(help));
        // An export without a database has to end with status 1 and say so in the chosen language.
        const QString failed = run({QStringLiteral("--export"), dir.filePath(QStringLiteral("out.csv"))}, 1);
        QVERIFY2(failed.startsWith(noDatabase), qPrintable(failed));
    }
};

// The tests create widgets, so they need the QApplication this macro sets up.
QTEST_MAIN(TestLanguage)
#include "test_language.moc"
