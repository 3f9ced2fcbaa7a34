// What the operator reads of the status line on a shown window at its
// default size, in English and in Chinese: the notice first and in red, the
// port, the records and the yield in sight, nothing of it only in the tooltip;
// a notice that is over goes once the operator has seen it.

#include <memory>

#include <QApplication>
#include <QFile>
#include <QToolTip>
#include <QtTest>

#include <map>

#include <sqlite3.h>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "record_table.h"
#include "settings/settings_file.h"
#include "settings_text.h"
#include "station/station.h"
#include "station/station_notices.h"
#include "store/record_store.h"
#include "store/rescue_store.h"
#include "store/store_error.h"
#include "ui/language.h"
#include "ui/status_panel.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

// Lets the test tables carry a Language in a column; it has to stand at global scope, outside any
// namespace.
Q_DECLARE_METATYPE(tarnwick::Language)

namespace {

// Looks the text up as the status line's own translation context has it, so an expected value
// follows the language in force. A text with %n needs n to pick its plural form and fill in the
// number; -1 means there is no number.
QString statusTr(const char* text, int n = -1) { return QCoreApplication::translate("StatusLine", text, nullptr, n); }

// Every section but the notice in the bar's own colour.
QString colouredSection(const Tarnwick& w)
{
    // Compares each label's text colour with the panel's own and names the first that differs. An
    // empty result means that none does, which is what the callers ask for. The notice is passed
    // over, as it may be red.
    const StatusPanel& line = *statusLine(w);
    for (ElidedLabel* section : line.findChildren<ElidedLabel*>())
        if (section != line.section(StatusPanel::Notice)
            && section->palette().color(QPalette::WindowText) != line.palette().color(QPalette::WindowText))
            return section->objectName();
    return QString();
}

// What is in sight, section by section, for the test's log.
QString inSight(const Tarnwick& w)
{
    // Hidden labels are left out, so a section missing from the log was not on the screen at that
    // moment.
    QStringList parts;
    for (ElidedLabel* section : statusLine(w)->findChildren<ElidedLabel*>())
        if (section->isVisible())
            parts << section->objectName() + QStringLiteral(": ") + section->text();
    return parts.join(QStringLiteral(" / "));
}

} // namespace

class TestStatusSections : public QObject {
    Q_OBJECT

private slots:
    void faultAndCountsInSightAtTheDefaultSize_data();
    void faultAndCountsInSightAtTheDefaultSize();
    void acknowledgedNoticeGoes_data();
    void acknowledgedNoticeGoes();
    void wholeTextByKeyboard();
    void noticesOneAtATimeMostSevereFirst_data();
    void noticesOneAtATimeMostSevereFirst();
    void everyNoticeWholeBesideTheServer_data();
    void everyNoticeWholeBesideTheServer();
    void serverKeepsItsPlaceBesideALongNotice();
    void tooltipFollowsTheLineAndEscapeClosesItFirst();
};

void TestStatusSections::faultAndCountsInSightAtTheDefaultSize_data()
{
    QTest::addColumn<Language>("language");
    QTest::addColumn<QString>("fault");
    // Two languages by two faults make four rows; the language is part of the row's name, so a
    // failure tells which translation it concerns.
    for (const auto& [language, name] : {std::pair {Language::English, "English"}, {Language::Chinese, "Chinese"}}) {
        QTest::addRow("%s, store moved", name) << language << QStringLiteral("moved");
        QTest::addRow("%s, store locked", name) << language << QStringLiteral("locked");
    }
}

void TestStatusSections::faultAndCountsInSightAtTheDefaultSize()
{
    QFETCH(Language, language);
    QFETCH(QString, fault);
    // Declared before the window, so it is in place when the window makes its texts and is
    // destroyed after it. The expected texts are translated under it as well.
    const Translators translators(language);
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Set before any lock is taken, so the interval is already in force when rows have to be tried
    // again.
    test::recordStore(w)->setRetryInterval(100);
    const ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    const ElidedLabel* port = statusSection(w, StatusPanel::Port);
    const ElidedLabel* records = statusSection(w, StatusPanel::Records);
    const ElidedLabel* yield = statusSection(w, StatusPanel::Yield);

    // A healthy line at its rate: rows wait only for their commit, and the
    // line never says so.
    bool noticeSeen = false;
    // Latches: once a notice has been seen the flag stays set. A look at the end alone would miss
    // one that came and went while the frames were flowing.
    QObject::connect(&w.station(), &Station::statusChanged, &w,
                     [&] { noticeSeen = noticeSeen || !notice->fullText().isEmpty(); });
    QVERIFY(app.instrument.write(frame(1, 2, 3, 1, 5))); // one FAIL
    FrameFeeder feeder(app.instrument, kLineFramesPerSecond);
    feeder.start();
    // The feeder is stopped only after 300 rows are stored, and must then be drained, because the
    // exact count below is right only when nothing is still on its way.
    QTRY_VERIFY_WITH_TIMEOUT(storedRows(app.store()) >= 300, 30000);
    feeder.stop();
    QTRY_VERIFY(feeder.drained());
    // The one frame written before the feeder started is not in its count, hence the 1 added.
    const auto rows = std::int64_t(feeder.sent()) + 1;
    QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(rows), 10000);
    QVERIFY2(!noticeSeen, qPrintable(inSight(w)));
    QVERIFY(!notice->isVisible());

    // Stays null when the store is moved. Further down its presence decides which ending is
    // checked: saving after a release, or a notice that remains.
    std::unique_ptr<WriteLock> lock;
    QString expected;
    if (fault == QLatin1String("moved")) {
        // The file is renamed while the program runs, so the next frames find no store at its
        // path. The record count then starts over in a new file: 3, not the earlier rows plus 3.
        QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved.db"))));
        QVERIFY(app.instrument.write(sequenceFrames(0, 3)));
        expected = storeReplacedNotice();
        QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(3), 10000);
    } else {
        lock = std::make_unique<WriteLock>(app.store());
        QVERIFY(app.instrument.write(sequenceFrames(0, 30)));
        // Both waits come before the expected text is built. The text takes its reason from the
        // status as it is at that moment and its number from the 30 rows held back, so an earlier
        // reading could give another text.
        QTRY_VERIFY_WITH_TIMEOUT(!w.station().status().writeError.isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(test::recordStore(w)->waitingCount(), std::int64_t(30), 10000);
        expected = statusTr("%n record(s) waiting: %1", 30).arg(w.station().status().writeSummary);
    }
    // All of it in sight, none of it cut.
    QTRY_COMPARE_WITH_TIMEOUT(notice->fullText(), expected, 10000);
    // The text can be right before the row has been laid out around it, so the fit is waited for
    // separately.
    QTRY_VERIFY2(shownWhole(notice) && shownWhole(port) && shownWhole(records) && shownWhole(yield),
                 qPrintable(inSight(w)));
    QCOMPARE(port->fullText(), statusTr("%1 open").arg(QStringLiteral("Com 1")));
    QVERIFY2(yield->fullText().startsWith(QStringLiteral("PASS ")), qPrintable(yield->fullText()));
    QVERIFY(statusNoticeInRed(w));
    QCOMPARE(colouredSection(w), QString());
    qInfo("at %dx%d: %s", w.width(), w.height(), qPrintable(inSight(w)));

    // Later states never take the notice's colour; a locked store's notice
    // goes by itself once the rows are saved.
    if (lock) {
        // The 30 rows written under the lock must all arrive after the release, so the count is
        // the earlier total plus 30: none lost, none stored twice.
        lock->release();
        QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(rows + 30), 10000);
        QTRY_VERIFY(!notice->isVisible());
        QVERIFY(!statusNoticeInRed(w));
    } else {
        // 3 rows and 2 more make 5 in the new store. New rows do not take this notice away; it has
        // to be acknowledged.
        QVERIFY(app.instrument.write(sequenceFrames(3, 2)));
        QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(5), 10000);
        QVERIFY(statusNoticeInRed(w));
    }
    QCOMPARE(colouredSection(w), QString());
    QVERIFY(shownWhole(port) && shownWhole(records) && shownWhole(yield));
}

void TestStatusSections::acknowledgedNoticeGoes_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a click on the notice") << QStringLiteral("click");
    QTest::newRow("Escape on the status line") << QStringLiteral("escape");
    QTest::newRow("Ctrl+K anywhere in the window") << QStringLiteral("shortcut");
}

void TestStatusSections::acknowledgedNoticeGoes()
{
    QFETCH(QString, how);
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    w.activateWindow();
    // Keyboard focus and window shortcuts work only in the active window, so it is not enough for
    // the window to be on the screen.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved.db"))));
    QVERIFY(app.instrument.write(sequenceFrames(0, 2)));
    // The text and its fit are checked in one condition, so a moment when the right text is still
    // cut does not pass.
    QTRY_VERIFY2_WITH_TIMEOUT(shownWhole(notice) && notice->fullText() == storeReplacedNotice(), qPrintable(inSight(w)),
                              30000);
    // The tooltip names the file.
    const QString replaced = QDir::toNativeSeparators(app.store());
    QVERIFY2(statusLine(w)->toolTip().contains(replaced), qPrintable(statusLine(w)->toolTip()));
    // Still there after other changes: it stays until the operator has seen it.
    QVERIFY(app.instrument.write(sequenceFrames(2, 2)));
    // 2 rows and 2 more make 4. Looking only at the last character serves whatever words the
    // section puts before the number.
    QTRY_VERIFY(statusSection(w, StatusPanel::Records)->fullText().endsWith(QLatin1Char('4')));
    QVERIFY(notice->isVisible());

    if (how == QLatin1String("click")) {
        QTest::mouseClick(notice, Qt::LeftButton, {}, notice->rect().center());
    } else if (how == QLatin1String("escape")) {
        // Escape is handled by the status line, so the focus must be there first. The shortcut
        // case below starts from the grid instead, which shows that Ctrl+K works from another
        // widget.
        statusLine(w)->setFocus();
        QTRY_VERIFY(statusLine(w)->hasFocus());
        QTest::keyClick(statusLine(w), Qt::Key_Escape);
    } else {
        test::DataGrid1(w)->setFocus();
        QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
        QTest::keyClick(test::DataGrid1(w), Qt::Key_K, Qt::ControlModifier);
    }
    // Dismissing has to reach every place that told the notice: the label, the full text, the
    // tooltip with its file path, and the colour.
    QTRY_VERIFY(!notice->isVisible());
    QVERIFY(!statusLine(w)->fullText().contains(storeReplacedNotice()));
    QVERIFY(!statusLine(w)->toolTip().contains(replaced));
    QVERIFY(!statusNoticeInRed(w));
    // The same thing happening again is told again.
    QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved-again.db"))));
    QVERIFY(app.instrument.write(sequenceFrames(4, 1)));
    QTRY_VERIFY_WITH_TIMEOUT(shownWhole(notice) && notice->fullText() == storeReplacedNotice(), 10000);
}

// A keyboard user reads the whole text too: Ctrl+I shows it where the line
// is and puts the focus there; it is the line's accessible description.
void TestStatusSections::wholeTextByKeyboard()
{
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QVERIFY(app.instrument.write(sequenceFrames(0, 2)));
    StatusPanel& line = *statusLine(w);
    // The tooltip changes as rows are counted, so both must have settled at 2 before the
    // comparisons that follow.
    QTRY_VERIFY(line.fullText().contains(QStringLiteral("PASS 2")));
    QVERIFY(line.toolTip().contains(app.instrument.slavePath()));
    QCOMPARE(line.accessibleDescription(), line.toolTip());
    test::DataGrid1(w)->setFocus();
    QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
    QTest::keyClick(test::DataGrid1(w), Qt::Key_I, Qt::ControlModifier);
    QTRY_VERIFY(line.hasFocus());
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), line.toolTip());
}

void TestStatusSections::noticesOneAtATimeMostSevereFirst_data()
{
    QTest::addColumn<Language>("language");
    QTest::newRow("English") << Language::English;
    QTest::newRow("Chinese") << Language::Chinese;
}

// A bad line of tarnwick.ini, rows an earlier run put aside, then record.db
// moved away, with a server that cannot be reached: the line tells how many
// notices wait and shows the store's first, though it is the newest; each
// acknowledgement dismisses the one shown, and the next appears, whole at
// the default size, the server's phrase whole beside it all along.
void TestStatusSections::noticesOneAtATimeMostSevereFirst()
{
    QFETCH(Language, language);
    const Translators translators(language);
    RunningWindow app;
    QVERIFY(writeSettings(app.dir,
                          "[central]\nconninfo=host=127.0.0.1 port=1 dbname=none connect_timeout=2\n"
                          "station=ST-01\n\n; the next line lacks its bracket\n[ui\n"));
    try {
        // The rows are put aside before the program starts, so that its start finds them. The
        // object lives only inside the try block and is gone by then.
        RescueStore aside = RescueStore::create(app.dir, QString(), app.store(), {});
        aside.append(7, [](std::size_t r, std::vector<QVariant>& values) {
            values = {QVariant(), QStringLiteral("20261222101500"), 100 + int(r), 0.5, 2, QStringLiteral("PASS"), 4};
        });
    } catch (const StoreError& e) {
        // QFAIL records the store's own message and leaves the test, where an exception escaping
        // would not tell it as plainly.
        QFAIL(qPrintable(e.message()));
    }
    app.start();
    Tarnwick& w = *app.window;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    const ElidedLabel* server = statusSection(w, StatusPanel::Server);
    // The 7 rescued rows must be in the store before it is moved, so that the notice about them is
    // due first and the store's is the newest. The 2 rows counted afterwards are those of the new
    // file at the same path.
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(app.store()), std::int64_t(7), 30000);
    QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved.db"))));
    QVERIFY(app.instrument.write(sequenceFrames(0, 2)));
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(app.store()), std::int64_t(2), 30000);

    // The third argument is the disambiguation and is part of the key. If it differed from the one
    // in the translation, the English pattern would come back and the Chinese row would fail.
    const QString ofThree = QCoreApplication::translate("StatusLine", "%1 of %2: %3",
                                                        "the notice shown, how many notices wait, the notice");
    // The test reads the same file itself, so it expects the reader's own summary; the check for a
    // 6 makes sure that this names the line broken above.
    const QString line6 = SettingsFile(SettingsFile::pathIn(app.dir)).readProblemSummary();
    QVERIFY(line6.contains(QLatin1Char('6')));
    // The count falls with each dismissal, and the one shown is the first of those left: "1 of 3",
    // then "1 of 2", then the last notice with no count in front.
    const QStringList shownInTurn {ofThree.arg(1).arg(3).arg(storeReplacedNotice()), ofThree.arg(1).arg(2).arg(line6),
                                   rescuedAtStartNotice(7)};
    for (qsizetype i = 0; i < shownInTurn.size(); ++i) {
        const QString& expected = shownInTurn.at(i);
        QTRY_VERIFY2_WITH_TIMEOUT(notice->fullText() == expected && shownWhole(notice), qPrintable(inSight(w)), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(shownWhole(server), qPrintable(inSight(w)), 30000);
        // Measures the text in pixels against the label's inner width, so the fit does not rest on
        // shownWhole alone.
        QVERIFY2(notice->fontMetrics().horizontalAdvance(notice->fullText()) <= notice->contentsRect().width(),
                 qPrintable(inSight(w)));
        // Equal tops mean that the server's phrase stands on the notice's row and was not moved to
        // another.
        QVERIFY(server->geometry().top() == notice->geometry().top());
        qInfo("%s", qPrintable(inSight(w)));
        QVERIFY(shownWhole(statusSection(w, StatusPanel::Port)) && shownWhole(statusSection(w, StatusPanel::Records)));
        // The tooltip has the notices whole, the file's path with its line,
        // while that waits.
        QCOMPARE(statusLine(w)->toolTip().contains(QDir::toNativeSeparators(SettingsFile::pathIn(app.dir))), i < 2);
        // The focus is set again in each pass, so the shortcut is always sent from the grid.
        test::DataGrid1(w)->setFocus();
        QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
        QTest::keyClick(test::DataGrid1(w), Qt::Key_K, Qt::ControlModifier);
        // The next pass must not begin while the old notice still stands, or its check would look
        // at the wrong text.
        QTRY_VERIFY2(notice->fullText() != expected, qPrintable(inSight(w)));
    }
    QTRY_VERIFY(!notice->isVisible());
    // The server's phrase is no notice, so dismissing all three leaves it in sight.
    QVERIFY(shownWhole(server));
    QVERIFY(!statusLine(w)->toolTip().contains(QDir::toNativeSeparators(SettingsFile::pathIn(app.dir))));
}

// Twenty kinds in two languages make forty rows. Each kind is a key into the map of texts in the
// test, so a name added here needs an entry there.
void TestStatusSections::everyNoticeWholeBesideTheServer_data()
{
    QTest::addColumn<Language>("language");
    QTest::addColumn<QString>("kind");
    const QStringList kinds {"waiting, locked",
                             "waiting, disk full",
                             "waiting, read-only",
                             "waiting, cannot write",
                             "waiting, refused",
                             "waiting, no writes",
                             "waiting",
                             "saving",
                             "store replaced",
                             "rescue refused",
                             "rescue failed",
                             "field refused",
                             "rows refused",
                             "server lost rows",
                             "ports unnumbered",
                             "port numbers unsaved",
                             "ini line",
                             "ini lines",
                             "ini unreadable",
                             "rows added"};
    for (const auto& [language, name] : {std::pair {Language::English, "English"}, {Language::Chinese, "Chinese"}})
        for (const QString& kind : kinds)
            QTest::addRow("%s, %s", name, qPrintable(kind)) << language << kind;
}

// Every notice the station makes, at its longest counts, shown first of
// three on the shown window at its default size, beside a long phrase of
// the server's: the notice and the phrase whole, the port and the counts
// still in sight.
void TestStatusSections::everyNoticeWholeBesideTheServer()
{
    QFETCH(Language, language);
    QFETCH(QString, kind);
    const Translators translators(language);
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const std::int64_t many = 100000;
    // The texts of the ports and of the settings file are looked up under their own contexts. The
    // source strings must match those contexts letter for letter; otherwise translate returns the
    // English and the Chinese row would measure the wrong text.
    const auto ports = [](const char* text, int n = -1) {
        return QCoreApplication::translate("tarnwick::PortWatch", text, nullptr, n);
    };
    const auto ini
        = [](const char* text, int n = -1) { return QCoreApplication::translate("SettingsFile", text, nullptr, n); };
    // Built after the translators, so every text is in the row's language. The first six turn an
    // SQLite result code into its short reason; the plain waiting row has none, and the saving row
    // gives the number being saved as well.
    const std::map<QString, QString> texts {
        {"waiting, locked", rowsAtRiskNotice(many, -1, writeFailureSummary(SQLITE_BUSY))},
        {"waiting, disk full", rowsAtRiskNotice(many, -1, writeFailureSummary(SQLITE_FULL))},
        {"waiting, read-only", rowsAtRiskNotice(many, -1, writeFailureSummary(SQLITE_READONLY))},
        {"waiting, cannot write", rowsAtRiskNotice(many, -1, writeFailureSummary(SQLITE_IOERR))},
        {"waiting, refused", rowsAtRiskNotice(many, -1, writeFailureSummary(SQLITE_CONSTRAINT))},
        {"waiting, no writes", rowsAtRiskNotice(many, -1, writeFailureSummary(SQLITE_ERROR))},
        {"waiting", rowsAtRiskNotice(many, -1, QString())},
        {"saving", rowsAtRiskNotice(many, many, QString())},
        {"store replaced", storeReplacedNotice()},
        {"rescue refused", rescueRefusedNotice()},
        {"rescue failed", rescueFailedNotice()},
        {"field refused", fieldRefusedNotice(QStringLiteral("reading4"))},
        {"rows refused", rowsRefusedNotice(many)},
        {"server lost rows", serverLostRowsNotice(many)},
        {"ports unnumbered", ports("%n port(s) without a number: Com 1 to Com 4 are taken", 3)},
        {"port numbers unsaved", ports("Port numbers cannot be saved (held until exit)")},
        {"ini line", ini("tarnwick.ini: line %1 is not used").arg(1234)},
        {"ini lines", ini("tarnwick.ini: %n line(s) are not used", 1234)},
        {"ini unreadable", ini("tarnwick.ini cannot be read; defaults apply")},
        {"rows added", rescuedAtStartNotice(many)},
    };
    // Tells a kind without a text as a failed check, where at would throw.
    QVERIFY(texts.count(kind) == 1);
    const QString text = texts.at(kind);
    QVERIFY(!text.isEmpty());

    StatusInfo info;
    // Copies only the part that StatusInfo inherits from StationStatus, taken from the running
    // station. The fields set afterwards replace what matters to the widths.
    static_cast<StationStatus&>(info) = w.station().status();
    info.portName = QStringLiteral("Com 1");
    info.rows = many;
    info.passed = many - 1;
    info.failed = 1;
    // Two more notices wait so that the "1 of 3" prefix takes its share of the width. All kinds
    // are shown at the same level, so only the text differs between rows.
    info.notices = {Notice {1, NoticeLevel::RowsAtRisk, text, text, false},
                    Notice {2, NoticeLevel::Warning, QStringLiteral("x"), QStringLiteral("x"), false},
                    Notice {3, NoticeLevel::Information, QStringLiteral("y"), QStringLiteral("y"), false}};
    info.shownNotice = 0;
    // As the server's longest phrases read, a station's name of its usual length.
    info.central = QCoreApplication::translate("CentralLink", "Server: this login may not write station %1")
                       .arg(QStringLiteral("ST-01"));
    // The sections are set directly and checked at once, without waiting, so the layout has to be
    // complete when this call returns and no update from the station comes between.
    statusLine(w)->setSections(statusSections(info));
    const ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    const ElidedLabel* server = statusSection(w, StatusPanel::Server);
    QVERIFY2(shownWhole(notice), qPrintable(inSight(w)));
    // Only the end is compared, because the count of the notices stands in front of the text.
    QVERIFY2(notice->fullText().endsWith(text), qPrintable(notice->fullText()));
    QVERIFY2(notice->fontMetrics().horizontalAdvance(notice->fullText()) <= notice->contentsRect().width(),
             qPrintable(QStringLiteral("%1 px in %2")
                            .arg(notice->fontMetrics().horizontalAdvance(notice->fullText()))
                            .arg(notice->contentsRect().width())));
    QVERIFY2(shownWhole(server), qPrintable(inSight(w)));
    for (StatusPanel::Section kept : {StatusPanel::Port, StatusPanel::Records, StatusPanel::Yield})
        QVERIFY2(shownWhole(statusSection(w, kept)), qPrintable(inSight(w)));
    // Logs how close each text comes to the width there is, which helps when a translation is made
    // longer.
    qInfo("%d px of %d: %s", notice->fontMetrics().horizontalAdvance(notice->fullText()), statusLine(w)->width(),
          qPrintable(inSight(w)));
}

// A notice longer than the row (a store's own reason can be) is cut; the
// server's phrase keeps its place beside it, whole.
void TestStatusSections::serverKeepsItsPlaceBesideALongNotice()
{
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    StatusInfo info;
    static_cast<StationStatus&>(info) = w.station().status();
    info.portName = QStringLiteral("Com 1");
    // The 120 letters make the reason wider than the window's row at its default size, so the
    // notice has to be cut.
    const QString reason = QStringLiteral("the store cannot be opened at %1").arg(QString(120, u'x'));
    info.notices = {
        Notice {1, NoticeLevel::RowsAtRisk, rowsAtRiskNotice(30, -1, reason), rowsAtRiskDetails(30, -1, reason), true}};
    info.shownNotice = 0;
    info.central = QCoreApplication::translate("CentralLink", "Server: this login may not write station %1")
                       .arg(QStringLiteral("ST-01"));
    statusLine(w)->setSections(statusSections(info));
    const ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    const ElidedLabel* server = statusSection(w, StatusPanel::Server);
    QVERIFY2(shownWhole(server), qPrintable(inSight(w)));
    // Cut but not hidden: the label gives up width to the server's phrase and does not disappear.
    QVERIFY(notice->isVisible() && !shownWhole(notice));
    // The cut spares the beginning, so the number of waiting rows can still be read. With one
    // notice there is no count of notices before it.
    QVERIFY(shownText(notice).startsWith(QStringLiteral("30 ")));
    QCOMPARE(server->geometry().top(), notice->geometry().top());
    QVERIFY(statusLine(w)->toolTip().contains(reason));
}

// Ctrl+I's tooltip follows the line while it is open; Escape closes it, and
// only then dismisses the notice.
void TestStatusSections::tooltipFollowsTheLineAndEscapeClosesItFirst()
{
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    StatusPanel& line = *statusLine(w);
    const ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved.db"))));
    QVERIFY(app.instrument.write(sequenceFrames(0, 2)));
    // The notice must be up before the tooltip is opened, because the Escape keys at the end are
    // told apart by whether it is still there.
    QTRY_VERIFY_WITH_TIMEOUT(notice->fullText() == storeReplacedNotice() && shownWhole(notice), 30000);
    QTRY_VERIFY(line.fullText().contains(statusTr("records: %1").arg(2)));

    test::DataGrid1(w)->setFocus();
    QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
    QTest::keyClick(test::DataGrid1(w), Qt::Key_I, Qt::ControlModifier);
    QTRY_VERIFY(line.hasFocus());
    QTRY_VERIFY(QToolTip::isVisible());
    // The tooltip opens with 2 records. The 12 frames written next must bring it to 14 while it
    // stays open, with no second key press.
    QVERIFY2(QToolTip::text().contains(statusTr("records: %1").arg(2)), qPrintable(QToolTip::text()));
    QVERIFY(app.instrument.write(sequenceFrames(2, 12)));
    QTRY_VERIFY2_WITH_TIMEOUT(QToolTip::text().contains(statusTr("records: %1").arg(14)), qPrintable(QToolTip::text()),
                              30000);
    QVERIFY(QToolTip::isVisible());
    // The open tooltip must equal the line's current one as a whole, not only hold the new count.
    QCOMPARE(QToolTip::text(), line.toolTip());

    QTest::keyClick(&line, Qt::Key_Escape);
    QTRY_VERIFY(!QToolTip::isVisible());
    QVERIFY(shownWhole(notice));
    QCOMPARE(notice->fullText(), storeReplacedNotice());
    // Sent only after the tooltip is known to be gone, since an Escape that still met it would
    // close it and leave the notice standing.
    QTest::keyClick(&line, Qt::Key_Escape);
    QTRY_VERIFY(!notice->isVisible());
}

QTEST_MAIN(TestStatusSections)
#include "test_status_sections.moc"
