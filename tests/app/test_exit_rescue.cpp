// Records that record.db does not take when the program ends (another
// program holds its write lock, it was moved at that very moment) or while
// they wait for longer than memory should hold them: they go to a rescue
// store beside it and into record.db once it takes them, none lost, none
// twice.

#include <csignal>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "pty.h"
#include "record_table.h"
#include "running_program.h"
#include "station/station_notices.h"
#include "store/record_store.h"
#include "store/rescue_store.h"
#include "window_controls.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QStringList rescueStoresIn(const QString& dir) { return RescueStore::findIn({dir}); }

// The built program in a folder of its own, in English, listening: probe
// frames are sent until one is stored, past the start-up's discard.
struct ProgramRun {
    QTemporaryDir dir;
    QString program;
    std::unique_ptr<RunningProgram> run;

    bool start()
    {
        program = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), dir.path());
        QFile ini(QDir(dir.path()).filePath(QStringLiteral("tarnwick.ini")));
        if (program.isEmpty() || !ini.open(QIODevice::WriteOnly) || ini.write("[ui]\nlanguage=en\n") < 0)
            return false;
        ini.close();
        run = std::make_unique<RunningProgram>(program);
        run->captureErrorOutput();
        if (!run->start() || !run->waitForPort())
            return false;
        for (int attempt = 0; attempt < 50 && rowsIn(store()) <= 0; ++attempt) {
            if (!run->instrument().write(sequenceFrame(kProbe)))
                return false;
            QTest::qWait(200);
        }
        return QTest::qWaitFor([this] { return rowsIn(store()) > 0; }, 10000);
    }
    QString store() const { return QDir(dir.path()).filePath(QStringLiteral("record.db")); }
    bool quit()
    {
        return ::kill(pid_t(run->pid()), SIGTERM) == 0 && run->process().waitForFinished(60000)
            && run->process().exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return run->process().exitCode(); }
};

} // namespace

class TestExitRescue : public QObject {
    Q_OBJECT

private slots:
    void recordsTheStoreRefusesAtExitAreAddedAtTheNextStart();
    void recordsThatLandWhileSavingLeaveNoRescueStore();
    void storeMovedAtTheMomentOfExitLosesNoRecord();
    void closedWindowSaysItIsSavingUntilTheRecordsAreIn();
    void waitingRecordsPastTheLimitGoToARescueStore();
    void damagedRescueStoreIsNamedAndLeftAsItIs();
};

void TestExitRescue::recordsTheStoreRefusesAtExitAreAddedAtTheNextStart()
{
    ProgramRun station;
    QVERIFY2(station.start(), "the program did not start listening");
    const std::int64_t probes = rowsIn(station.store());
    WriteLock lock(station.store());

    QVERIFY(station.run->instrument().write(sequenceFrames(0, 300)));
    QVERIFY(station.quit());
    QCOMPARE(station.exitCode(), 3);
    const QString said = station.run->errorOutput();
    QVERIFY2(said.contains(QStringLiteral("300 records could not be saved in")), qPrintable(said));
    const QStringList rescues = rescueStoresIn(station.dir.path());
    QCOMPARE(rescues.size(), 1);
    QVERIFY2(said.contains(QFileInfo(rescues.first()).fileName()), qPrintable(said));
    QCOMPARE(sequenceMismatch(sequenceInStore(rescues.first())), QString());
    QCOMPARE(sequenceInStore(rescues.first()).size(), std::size_t(300));
    QCOMPARE(rowsIn(station.store()), probes);
    lock.release();

    // The next start, as a window the test can read.
    RunningWindow app(station.dir.path());
    app.start();
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(QStringLiteral("300 record(s) saved at the last exit were added")),
                              qPrintable(app.status()), 10000);
    QVERIFY(!QFileInfo::exists(rescues.first()));
    const std::vector<std::int64_t> stored = sequenceInStore(station.store());
    QCOMPARE(std::int64_t(stored.size()), probes + 300);
    QCOMPARE(sequenceMismatch(withoutProbes(stored)), QString());
    QTRY_COMPARE(test::DataGrid1(*app.window)->model()->rowCount(), int(probes + 300));
    // Once: a later start adds nothing.
    app.window.reset();
    RunningWindow again(station.dir.path());
    again.start();
    QTest::qWait(300);
    QCOMPARE(rowsIn(station.store()), probes + 300);
    QVERIFY(!again.status().contains(QStringLiteral("saved at the last exit")));
}

void TestExitRescue::recordsThatLandWhileSavingLeaveNoRescueStore()
{
    ProgramRun station;
    QVERIFY2(station.start(), "the program did not start listening");
    const std::int64_t probes = rowsIn(station.store());
    WriteLock lock(station.store());

    QVERIFY(station.run->instrument().write(sequenceFrames(0, 200)));
    QCOMPARE(::kill(pid_t(station.run->pid()), SIGTERM), 0);
    // The rescue store comes first; the lock ends while the program still tries.
    QTRY_COMPARE_WITH_TIMEOUT(rescueStoresIn(station.dir.path()).size(), qsizetype(1), 8000);
    lock.release();
    QVERIFY(station.run->process().waitForFinished(60000));
    QCOMPARE(station.run->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 0);
    QCOMPARE(rescueStoresIn(station.dir.path()), QStringList());
    const std::vector<std::int64_t> stored = sequenceInStore(station.store());
    QCOMPARE(std::int64_t(stored.size()), probes + 200);
    QCOMPARE(sequenceMismatch(withoutProbes(stored)), QString());
    QVERIFY2(!station.run->errorOutput().contains(QStringLiteral("could not")), qPrintable(station.run->errorOutput()));
}

void TestExitRescue::storeMovedAtTheMomentOfExitLosesNoRecord()
{
    ProgramRun station;
    QVERIFY2(station.start(), "the program did not start listening");
    QVERIFY(station.run->instrument().write(sequenceFrames(0, 300)));
    QTRY_COMPARE_WITH_TIMEOUT(withoutProbes(sequenceInStore(station.store())).size(), std::size_t(300), 10000);

    const QString moved = QDir(station.dir.path()).filePath(QStringLiteral("moved.db"));
    QVERIFY(QFile::rename(station.store(), moved));
    QVERIFY(station.run->instrument().write(sequenceFrames(300, 100)));
    QVERIFY(station.quit());
    QCOMPARE(station.exitCode(), 0);

    // Every frame in one of the two files, in order, once.
    std::vector<std::int64_t> all = withoutProbes(sequenceInStore(moved));
    const std::vector<std::int64_t> fresh = withoutProbes(sequenceInStore(station.store()));
    all.insert(all.end(), fresh.begin(), fresh.end());
    QCOMPARE(sequenceMismatch(all), QString());
    QCOMPARE(all.size(), std::size_t(400));
    QCOMPARE(rescueStoresIn(station.dir.path()), QStringList());
}

void TestExitRescue::closedWindowSaysItIsSavingUntilTheRecordsAreIn()
{
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    test::recordStore(w)->setRetryInterval(100);
    QSignalSpy finished(&w, &Tarnwick::shutDownFinished);
    WriteLock lock(app.store());
    QVERIFY(app.instrument.write(sequenceFrames(0, 40)));
    w.close();
    // Still shown, saying so, while the store is locked.
    QVERIFY(w.isVisible());
    QTRY_VERIFY2(app.status().startsWith(QStringLiteral("Saving 40 record(s)…")), qPrintable(app.status()));
    QVERIFY(!test::cmdProductDel(w)->isEnabled());
    QCOMPARE(finished.count(), 0);
    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    QCOMPARE(finished.at(0).at(0).toInt(), int(ExitOk));
    QVERIFY(!w.isVisible());
    QCOMPARE(rowsIn(app.store()), std::int64_t(40));
    QCOMPARE(rescueStoresIn(app.dir), QStringList());
}

void TestExitRescue::waitingRecordsPastTheLimitGoToARescueStore()
{
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    RecordStore* records = test::recordStore(w);
    records->setRetryInterval(100);
    records->setWaitingLimit(50);
    QVERIFY(test::serialLine(w)->isOpen());
    WriteLock lock(app.store());

    QVERIFY(app.instrument.write(sequenceFrames(0, 120)));
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(QStringLiteral("120 record(s) waiting")), qPrintable(app.status()),
                              10000);
    const QStringList rescues = rescueStoresIn(app.dir);
    QCOMPARE(rescues.size(), 1);
    const std::vector<std::int64_t> aside = sequenceInStore(rescues.first());
    QVERIFY2(aside.size() >= 70, qPrintable(QString::number(aside.size())));
    QCOMPARE(sequenceMismatch(aside), QString());

    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(app.store()), std::int64_t(120), 10000);
    QCOMPARE(sequenceMismatch(sequenceInStore(app.store())), QString());
    QTRY_COMPARE(rescueStoresIn(app.dir), QStringList());
    QTRY_VERIFY2(!app.status().contains(QStringLiteral("waiting")), qPrintable(app.status()));
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 120);
}

void TestExitRescue::damagedRescueStoreIsNamedAndLeftAsItIs()
{
    RunningWindow app;
    const QString bad = QDir(app.dir).filePath(QStringLiteral("record-unsaved-20260101-080000.db"));
    const QByteArray content("not a database, whatever its name says\n");
    {
        QFile file(bad);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    app.start();
    Tarnwick& w = *app.window;
    // The line in a few words, the tooltip with the file's path.
    QTRY_VERIFY2(app.status().contains(rescueRefusedNotice()), qPrintable(app.status()));
    QVERIFY2(test::statusLine(w)->toolTip().contains(
                 QStringLiteral("record-unsaved-20260101-080000.db cannot be added and is left as it is")),
             qPrintable(test::statusLine(w)->toolTip()));
    QVERIFY(test::statusNoticeInRed(w)); // in red
    // Frames are stored as ever.
    QVERIFY(app.instrument.write(sequenceFrames(0, 10)));
    QTRY_COMPARE(rowsIn(app.store()), std::int64_t(10));
    app.window.reset();
    QFile file(bad);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

QTEST_MAIN(TestExitRescue)
#include "test_exit_rescue.moc"
