// What the operator reads of the status line on a shown window at its
// default size, in English and in Chinese: the notice first and in red, the
// port, the records and the yield in sight, nothing of it only in the tooltip;
// a notice that is over goes once the operator has seen it.

#include <memory>

#include <QApplication>
#include <QFile>
#include <QToolTip>
#include <QtTest>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "station/station.h"
#include "station/station_notices.h"
#include "ui/language.h"
#include "ui/status_panel.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

Q_DECLARE_METATYPE(tarnwick::Language)

namespace {

QString statusTr(const char* text, int n = -1) { return QCoreApplication::translate("StatusLine", text, nullptr, n); }

// Every section but the notice in the bar's own colour.
QString colouredSection(const Tarnwick& w)
{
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
};

void TestStatusSections::faultAndCountsInSightAtTheDefaultSize_data()
{
    QTest::addColumn<Language>("language");
    QTest::addColumn<QString>("fault");
    for (const auto& [language, name] : {std::pair {Language::English, "English"}, {Language::Chinese, "Chinese"}}) {
        QTest::addRow("%s, store moved", name) << language << QStringLiteral("moved");
        QTest::addRow("%s, store locked", name) << language << QStringLiteral("locked");
    }
}

void TestStatusSections::faultAndCountsInSightAtTheDefaultSize()
{
    QFETCH(Language, language);
    QFETCH(QString, fault);
    const Translators translators(language);
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    test::recordStore(w)->setRetryInterval(100);
    const ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    const ElidedLabel* port = statusSection(w, StatusPanel::Port);
    const ElidedLabel* records = statusSection(w, StatusPanel::Records);
    const ElidedLabel* yield = statusSection(w, StatusPanel::Yield);

    // A healthy line at its rate: rows wait only for their commit, and the
    // line never says so.
    bool noticeSeen = false;
    QObject::connect(&w.station(), &Station::statusChanged, &w,
                     [&] { noticeSeen = noticeSeen || !notice->fullText().isEmpty(); });
    QVERIFY(app.instrument.write(frame(1, 2, 3, 1, 5))); // one FAIL
    FrameFeeder feeder(app.instrument, kLineFramesPerSecond);
    feeder.start();
    QTRY_VERIFY_WITH_TIMEOUT(storedRows(app.store()) >= 300, 30000);
    feeder.stop();
    QTRY_VERIFY(feeder.drained());
    const auto rows = std::int64_t(feeder.sent()) + 1;
    QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(rows), 10000);
    QVERIFY2(!noticeSeen, qPrintable(inSight(w)));
    QVERIFY(!notice->isVisible());

    std::unique_ptr<WriteLock> lock;
    QString expected;
    if (fault == QLatin1String("moved")) {
        QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved.db"))));
        QVERIFY(app.instrument.write(sequenceFrames(0, 3)));
        expected = storeReplacedNotice();
        QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(3), 10000);
    } else {
        lock = std::make_unique<WriteLock>(app.store());
        QVERIFY(app.instrument.write(sequenceFrames(0, 30)));
        QTRY_VERIFY_WITH_TIMEOUT(!w.station().status().writeError.isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(test::recordStore(w)->waitingCount(), std::int64_t(30), 10000);
        expected = statusTr("%n record(s) waiting: %1", 30).arg(w.station().status().writeSummary);
    }
    // All of it in sight, none of it cut.
    QTRY_COMPARE_WITH_TIMEOUT(notice->fullText(), expected, 10000);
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
        lock->release();
        QTRY_COMPARE_WITH_TIMEOUT(records->fullText(), statusTr("records: %1").arg(rows + 30), 10000);
        QTRY_VERIFY(!notice->isVisible());
        QVERIFY(!statusNoticeInRed(w));
    } else {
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
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ElidedLabel* notice = statusSection(w, StatusPanel::Notice);
    QVERIFY(QFile::rename(app.store(), QDir(app.dir).filePath(QStringLiteral("moved.db"))));
    QVERIFY(app.instrument.write(sequenceFrames(0, 2)));
    QTRY_VERIFY_WITH_TIMEOUT(shownWhole(notice) && notice->fullText() == storeReplacedNotice(), 10000);
    // The tooltip names the file.
    const QString replaced = QDir::toNativeSeparators(app.store());
    QVERIFY2(statusLine(w)->toolTip().contains(replaced), qPrintable(statusLine(w)->toolTip()));
    // Still there after other changes: it stays until the operator has seen it.
    QVERIFY(app.instrument.write(sequenceFrames(2, 2)));
    QTRY_VERIFY(statusSection(w, StatusPanel::Records)->fullText().endsWith(QLatin1Char('4')));
    QVERIFY(notice->isVisible());

    if (how == QLatin1String("click")) {
        QTest::mouseClick(notice, Qt::LeftButton, {}, notice->rect().center());
    } else if (how == QLatin1String("escape")) {
        statusLine(w)->setFocus();
        QTRY_VERIFY(statusLine(w)->hasFocus());
        QTest::keyClick(statusLine(w), Qt::Key_Escape);
    } else {
        test::DataGrid1(w)->setFocus();
        QTRY_VERIFY(test::DataGrid1(w)->hasFocus());
        QTest::keyClick(test::DataGrid1(w), Qt::Key_K, Qt::ControlModifier);
    }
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

QTEST_MAIN(TestStatusSections)
#include "test_status_sections.moc"
