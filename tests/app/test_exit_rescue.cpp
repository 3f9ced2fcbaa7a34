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
#include "program_run.h"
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

// Wraps the one folder in the list that findIn takes, so a test can compare the result with an
// empty QStringList or check its size directly.
QStringList rescueStoresIn(const QString& dir) { return RescueStore::findIn({dir}); }

// The built program in a folder of its own, listening.
struct StartedProgram : ProgramRun {
    // The && keeps the program from being launched when prepare fails. Pass false for untilStored
    // when the store is already locked, as nothing can be stored then.
    bool start(bool untilStored = true)
    {
        return prepare(QStringLiteral(TARNWICK_EXECUTABLE)) && ProgramRun::start(untilStored);
    }
};

} // namespace

// Two kinds of run are used. StartedProgram runs the built program as a separate process, which
// gives a real exit code and stderr; RunningWindow holds the window inside the test, so its status
// line, controls and signals can be read. In both, a WriteLock held by the test stands for the
// other program that keeps record.db busy.
class TestExitRescue : public QObject {
    Q_OBJECT

private slots:
    void recordsTheStoreRefusesAtExitAreAddedAtTheNextStart();
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once for
    // each row added here.
    void recordsThatLandWhileSavingLeaveNoRescueStore_data();
    void recordsThatLandWhileSavingLeaveNoRescueStore();
    void copiesOfARescueStoreAreCountedOnce();
    void storeMovedAtTheMomentOfExitLosesNoRecord();
    void closedWindowSaysItIsSavingUntilTheRecordsAreIn();
    void waitingRecordsPastTheLimitGoToARescueStore();
    void damagedRescueStoreIsNamedAndLeftAsItIs();
};

void TestExitRescue::recordsTheStoreRefusesAtExitAreAddedAtTheNextStart()
{
    StartedProgram station;
    QVERIFY2(station.start(), "the program did not start listening");
    // A started program already leaves rows of its own in the store, so later counts are taken
    // relative to this number and sequence checks go through withoutProbes.
    const std::int64_t probes = rowsIn(station.store());
    // Taken before the frames are sent, so that none of the 300 can be committed; the unchanged
    // row count after the exit confirms it.
    WriteLock lock(station.store());

    QVERIFY(station.run->instrument().write(sequenceFrames(0, 300)));
    QVERIFY(station.quit());
    // Code 3 reports that records did not get into record.db, even though the rescue store holds
    // them. A run whose records all landed ends with 0.
    QCOMPARE(station.exitCode(), 3);
    const QString said = station.run->errorOutput();
    QVERIFY2(said.contains(QStringLiteral("300 records could not be saved in")), qPrintable(said));
    const QStringList rescues = rescueStoresIn(station.folder);
    QCOMPARE(rescues.size(), 1);
    QVERIFY2(said.contains(QFileInfo(rescues.first()).fileName()), qPrintable(said));
    QCOMPARE(sequenceMismatch(sequenceInStore(rescues.first())), QString());
    // The size needs its own check: sequenceMismatch also accepts a sequence whose length isn't
    // fixed beforehand, so a file cut short could pass the line above.
    QCOMPARE(sequenceInStore(rescues.first()).size(), std::size_t(300));
    QCOMPARE(rowsIn(station.store()), probes);
    // The lock has to end before the next start, or the rescued rows could not be added there
    // either.
    lock.release();

    // The next start, as a window the test can read.
    RunningWindow app(station.folder);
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
    RunningWindow again(station.folder);
    again.start();
    // That nothing happens can't be polled for, so a fixed wait gives a wrong second addition time
    // to show up in the row count or the status.
    QTest::qWait(300);
    QCOMPARE(rowsIn(station.store()), probes + 300);
    QVERIFY(!again.status().contains(QStringLiteral("saved at the last exit")));
}

void TestExitRescue::recordsThatLandWhileSavingLeaveNoRescueStore_data()
{
    QTest::addColumn<int>("lockedForMs");
    QTest::newRow("lock ends at once") << 0;
    // Half the ten seconds the program keeps trying.
    QTest::newRow("lock ends 5 s into the save") << 5000;
}

void TestExitRescue::recordsThatLandWhileSavingLeaveNoRescueStore()
{
    QFETCH(int, lockedForMs);
    StartedProgram station;
    QVERIFY2(station.start(), "the program did not start listening");
    const std::int64_t probes = rowsIn(station.store());
    WriteLock lock(station.store());

    QVERIFY(station.run->instrument().write(sequenceFrames(0, 200)));
    // The signal is sent directly, without quit(), because the test still has to watch for the
    // rescue store and release the lock while the program is ending.
    QCOMPARE(::kill(pid_t(station.run->pid()), SIGTERM), 0);
    // The rescue store comes first; the lock ends while the program still tries.
    QTRY_COMPARE_WITH_TIMEOUT(rescueStoresIn(station.folder).size(), qsizetype(1), 8000);
    if (lockedForMs > 0)
        QTest::qWait(lockedForMs);
    lock.release();
    // It may have ended during the wait, before this asks.
    QVERIFY(station.run->process().state() == QProcess::NotRunning || station.run->process().waitForFinished(60000));
    // A process killed by the signal itself would report CrashExit. NormalExit shows that the
    // program handled SIGTERM, and only then does the exit code mean anything.
    QCOMPARE(station.run->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 0);
    // The rescue store seen above must be gone: its rows reached record.db, and one left behind
    // would offer them again at the next start.
    QCOMPARE(rescueStoresIn(station.folder), QStringList());
    const std::vector<std::int64_t> stored = sequenceInStore(station.store());
    QCOMPARE(std::int64_t(stored.size()), probes + 200);
    QCOMPARE(sequenceMismatch(withoutProbes(stored)), QString());
    QVERIFY2(!station.run->errorOutput().contains(QStringLiteral("could not")), qPrintable(station.run->errorOutput()));
}

// Copies of one rescue store (a backup put back, a copy taken while it
// was being added) share its identity and its rows' ids: stderr counts
// each row once, by both.
void TestExitRescue::copiesOfARescueStoreAreCountedOnce()
{
    StartedProgram station;
    QVERIFY2(station.start(), "the program did not start listening");
    QVERIFY(station.quit());
    QCOMPARE(station.exitCode(), 0);

    // Makes a rescue store of the given number of rows and returns its path. Only the third value
    // differs from row to row. The store is closed before returning, so the file can be copied as
    // a finished whole.
    const auto rescueOf = [&](int rows) {
        RescueStore rescue = RescueStore::create(
            station.folder, QString(), station.store(), {}, std::size_t(rows),
            [](std::size_t r, std::vector<QVariant>& values) {
                values = {QVariant(), QStringLiteral("20261222101500"), int(r), 0.5, 2, QStringLiteral("PASS"), 4};
            });
        const QString path = rescue.path();
        rescue.close();
        return path;
    };
    const QString whole = rescueOf(50);
    // Copies of it: taken before its last 20 rows, after its first 20 were
    // added and trimmed, and one with rows taken out by hand.
    const auto copyOf = [&](const QString& name, const char* trim) {
        // QFile::copy refuses to overwrite, so each copy needs a name of its own. The trim runs on
        // the copy alone and leaves the whole store at its 50 rows.
        const QString path = QDir(station.folder).filePath(name);
        if (!QFile::copy(whole, path))
            return false;
        sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite);
        db.exec(trim);
        return true;
    };
    // The three copies keep rows 1 to 30, rows 21 to 50, and rows 1 to 10 with 16 to 50. All of
    // these are also in the whole store, so together they add nothing to its 50.
    QVERIFY(copyOf(QStringLiteral("record-unsaved-20260101-080000.db"), "DELETE FROM data WHERE _rowid_ > 30"));
    QVERIFY(copyOf(QStringLiteral("record-unsaved-20260101-080000-2.db"), "DELETE FROM data WHERE _rowid_ <= 20"));
    QVERIFY(copyOf(QStringLiteral("record-unsaved-20260101-080000-3.db"),
                   "DELETE FROM data WHERE _rowid_ BETWEEN 11 AND 15"));
    const QString other = rescueOf(10); // an identity of its own, the same ids
    QCOMPARE(rescueStoresIn(station.folder).size(), qsizetype(5));

    // Locked before the start, so no rescued row can move into record.db and all five files are
    // still there to be counted at the exit.
    WriteLock lock(station.store());
    QVERIFY(station.prepare(QStringLiteral(TARNWICK_EXECUTABLE)));
    QVERIFY2(station.start(false), "the program did not start");
    QVERIFY(station.quit());
    QCOMPARE(station.exitCode(), 3);
    const QString said = station.run->errorOutput();
    // 50 rows of the shared identity and 10 of the other make 60. Adding up the files would give
    // 50 + 30 + 30 + 45 + 10 = 165, and going by row ids alone would give 50.
    QVERIFY2(said.contains(QStringLiteral("60 records could not be saved in")), qPrintable(said));
    QVERIFY2(said.contains(QFileInfo(other).fileName()), qPrintable(said));
    QCOMPARE(rescueStoresIn(station.folder).size(), qsizetype(5));
}

void TestExitRescue::storeMovedAtTheMomentOfExitLosesNoRecord()
{
    StartedProgram station;
    QVERIFY2(station.start(), "the program did not start listening");
    QVERIFY(station.run->instrument().write(sequenceFrames(0, 300)));
    // The first 300 must be committed before the rename, so that the move falls between them and
    // the next 100.
    QTRY_COMPARE_WITH_TIMEOUT(withoutProbes(sequenceInStore(station.store())).size(), std::size_t(300), 10000);

    const QString moved = QDir(station.folder).filePath(QStringLiteral("moved.db"));
    QVERIFY(QFile::rename(station.store(), moved));
    QVERIFY(station.run->instrument().write(sequenceFrames(300, 100)));
    QVERIFY(station.quit());
    QCOMPARE(station.exitCode(), 0);

    // Every frame in one of the two files, in order, once.
    std::vector<std::int64_t> all = withoutProbes(sequenceInStore(moved));
    // Appended after the moved file's rows, so the joined list is in order only if the later
    // frames went to the new file; a gap or a repeat across the two files shows as a mismatch.
    const std::vector<std::int64_t> fresh = withoutProbes(sequenceInStore(station.store()));
    all.insert(all.end(), fresh.begin(), fresh.end());
    QCOMPARE(sequenceMismatch(all), QString());
    QCOMPARE(all.size(), std::size_t(400));
    QCOMPARE(rescueStoresIn(station.folder), QStringList());
}

void TestExitRescue::closedWindowSaysItIsSavingUntilTheRecordsAreIn()
{
    RunningWindow app;
    app.start();
    Tarnwick& w = *app.window;
    // A short interval lets the store try again soon after the lock ends.
    test::recordStore(w)->setRetryInterval(100);
    // The spy must be connected before close(), or a signal sent early would be missed and the
    // zero count below would prove nothing.
    QSignalSpy finished(&w, &Tarnwick::shutDownFinished);
    WriteLock lock(app.store());
    QVERIFY(app.instrument.write(sequenceFrames(0, 40)));
    w.close();
    // Still shown, saying so, while the store is locked.
    QVERIFY(w.isVisible());
    QTRY_VERIFY2(app.status().startsWith(QStringLiteral("Saving 40 record(s)…")), qPrintable(app.status()));
    // Deleting stays disabled while records are still being saved.
    QVERIFY(!test::cmdProductDel(w)->isEnabled());
    QCOMPARE(finished.count(), 0);
    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
    // The signal's first argument is the exit code.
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
    // With 120 frames and room for 50 waiting in memory, at least 120 - 50 = 70 must be in the
    // rescue store, which is the bound checked below.
    records->setWaitingLimit(50);
    QVERIFY(test::serialLine(w)->isOpen());
    WriteLock lock(app.store());

    QVERIFY(app.instrument.write(sequenceFrames(0, 120)));
    // The status counts every record not yet in record.db, those set aside in the rescue store
    // included, hence 120 and not 50.
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(QStringLiteral("120 record(s) waiting")), qPrintable(app.status()),
                              10000);
    const QStringList rescues = rescueStoresIn(app.dir);
    QCOMPARE(rescues.size(), 1);
    const std::vector<std::int64_t> aside = sequenceInStore(rescues.first());
    QVERIFY2(aside.size() >= 70, qPrintable(QString::number(aside.size())));
    QCOMPARE(sequenceMismatch(aside), QString());

    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(app.store()), std::int64_t(120), 10000);
    // Rows from the rescue store and rows still in memory both end up here, so this checks that
    // joining them kept the order and repeated none.
    QCOMPARE(sequenceMismatch(sequenceInStore(app.store())), QString());
    QTRY_COMPARE(rescueStoresIn(app.dir), QStringList());
    QTRY_VERIFY2(!app.status().contains(QStringLiteral("waiting")), qPrintable(app.status()));
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 120);
}

void TestExitRescue::damagedRescueStoreIsNamedAndLeftAsItIs()
{
    RunningWindow app;
    // The name follows the pattern of a rescue store, so the search at the start picks the file
    // up; only opening it shows that it is none. It must therefore exist before app.start().
    const QString bad = QDir(app.dir).filePath(QStringLiteral("record-unsaved-20260101-080000.db"));
    const QByteArray content("not a database, whatever its name says\n");
    {
        // The inner block closes the file, so its bytes are written out before the program looks
        // at it.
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
    // The window is destroyed before the file is read again, so the comparison covers the shutdown
    // as well as the start.
    app.window.reset();
    QFile file(bad);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

// The test class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// at the end of this one.
QTEST_MAIN(TestExitRescue)
#include "test_exit_rescue.moc"
