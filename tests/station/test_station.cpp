// The station without a window: the exit's save, its exit status and where
// the records it could not save go, read from the files a next start reads.

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "immutable_flag.h"
#include "running_station.h"
#include "sequence_frames.h"
#include "station/station.h"
#include "station/station_notices.h"
#include "store/record_store.h"
#include "store/rescue_store.h"

using namespace tarnwick;
using namespace tarnwick::test;

class TestStation : public QObject {
    Q_OBJECT

private slots:
    void exitStatusSaysWhereTheRecordsAre_data();
    void exitStatusSaysWhereTheRecordsAre();
    void folderThatTakesNoRescueStoreSendsItToTheStateFolder_data();
    void folderThatTakesNoRescueStoreSendsItToTheStateFolder();
};

void TestStation::exitStatusSaysWhereTheRecordsAre_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<bool>("releasedWhileSaving");
    QTest::addColumn<int>("exitStatus");
    QTest::newRow("store takes them") << false << false << int(ExitOk);
    QTest::newRow("store takes them once the lock goes") << true << true << int(ExitOk);
    QTest::newRow("store locked past the save") << true << false << int(ExitRowsRescued);
}

// Frames the line delivered before the shut-down are stored; a store that
// takes no rows is tried for the save's ten seconds, and what it did not take
// by then is in a rescue store, every row once, which a next start adds.
void TestStation::exitStatusSaysWhereTheRecordsAre()
{
    QFETCH(bool, locked);
    QFETCH(bool, releasedWhileSaving);
    QFETCH(int, exitStatus);
    RunningStation run;
    run.start();
    run.station->store().setRetryInterval(100);
    QSignalSpy finished(run.station.get(), &Station::shutDownFinished);
    std::unique_ptr<WriteLock> lock;
    if (locked)
        lock = std::make_unique<WriteLock>(run.store());
    QVERIFY(run.instrument.write(sequenceFrames(0, 30)));
    run.station->shutDown();
    QVERIFY(!run.station->isRunning());
    if (locked) {
        // The window says "Saving 30 record(s)…" from this.
        QCOMPARE(run.station->status().saving, std::int64_t(30));
        QCOMPARE(finished.count(), 0);
        if (releasedWhileSaving)
            lock->release();
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(finished.at(0).at(0).toInt(), exitStatus);
    QVERIFY(run.station->isShutDown());
    run.station.reset();
    if (lock)
        lock->release();

    const QStringList rescues = RescueStore::findIn({run.dir});
    if (exitStatus == ExitOk) {
        QCOMPARE(rescues, QStringList());
        QCOMPARE(sequenceInStore(run.store()), firstSequence(30));
        return;
    }
    QCOMPARE(rescues.size(), 1);
    QCOMPARE(sequenceInStore(rescues.first()), firstSequence(30));
    QCOMPARE(sequenceInStore(run.store()), std::vector<std::int64_t>());

    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(sequenceInStore(run.store()), firstSequence(30), 30000);
    QVERIFY(!QFileInfo::exists(rescues.first()));
    QCOMPARE(noticeTexts(run.station->status()), QStringList {rescuedAtStartNotice(30)});
}

void TestStation::folderThatTakesNoRescueStoreSendsItToTheStateFolder_data()
{
    QTest::addColumn<bool>("stateFolderWritable");
    QTest::newRow("state folder writable") << true;
    QTest::newRow("state folder in the same folder") << false;
}

// The folder beside record.db takes no new file: the rescue store goes to the
// user's state folder, which the next start reads too. Where that fails as
// well, the exit status says records were lost.
void TestStation::folderThatTakesNoRescueStoreSendsItToTheStateFolder()
{
    QFETCH(bool, stateFolderWritable);
    RunningStation run;
    QTemporaryDir home;
    const QString state = QDir(stateFolderWritable ? home.path() : run.dir).filePath(QStringLiteral("state"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(state));
    auto unset = qScopeGuard([] { qunsetenv("XDG_STATE_HOME"); });
    run.start();
    QSignalSpy finished(run.station.get(), &Station::shutDownFinished);
    WriteLock lock(run.store());
    if (!setImmutableFlag(run.dir, true))
        QSKIP("cannot make a folder immutable here (needs CAP_LINUX_IMMUTABLE and a file system with the flag)");
    auto thaw = qScopeGuard([&run] { setImmutableFlag(run.dir, false); });
    QVERIFY(run.instrument.write(sequenceFrames(0, 25)));
    run.station->shutDown();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    if (!stateFolderWritable) {
        QCOMPARE(finished.at(0).at(0).toInt(), int(ExitRowsLost));
        return;
    }
    QCOMPARE(finished.at(0).at(0).toInt(), int(ExitRowsRescued));
    const QStringList rescues = RescueStore::findIn({QDir(state).filePath(QStringLiteral("tarnwick"))});
    QCOMPARE(rescues.size(), 1);
    QCOMPARE(sequenceInStore(rescues.first()), firstSequence(25));
    run.station.reset();
    lock.release();
    QVERIFY(setImmutableFlag(run.dir, false));

    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(sequenceInStore(run.store()), firstSequence(25), 30000);
    QCOMPARE(noticeTexts(run.station->status()), QStringList {rescuedAtStartNotice(25)});
    QVERIFY(!QFileInfo::exists(rescues.first()));
}

QTEST_GUILESS_MAIN(TestStation)

#include "test_station.moc"
