// The store stops taking rows while frames arrive: another program holds
// the write lock, the disk fills up, the file turns read-only. The window
// must go on receiving, say so, keep the rows and write them all afterwards.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include "fault_fixture.h"
#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/language.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Set by main: this process has mount points of its own, so a tmpfs mounted
// here is seen by nobody else and goes away with the process.
bool privateMounts = false;

bool enterPrivateMountNamespace()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Another program on the store: takes the write lock, says so on stdout,
// holds it for a while and lets go without a change.
int holdWriteLock(const char* path, int milliseconds)
{
    try {
        sqlite::Db db = sqlite::Db::open(QString::fromLocal8Bit(path), sqlite::Db::Mode::ReadWrite);
        db.exec("PRAGMA busy_timeout=10000");
        db.exec("BEGIN IMMEDIATE");
        std::puts("locked");
        std::fflush(stdout);
        ::usleep(useconds_t(milliseconds) * 1000);
        db.exec("ROLLBACK");
        return 0;
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// Whether an immutable file here refuses writes through a descriptor opened
// before, as the program's is; tmpfs, for one, lets them through.
QString immutableRefusesOpenWriters(const QString& dir)
{
    const QString probe = dir + QStringLiteral("/immutable-probe");
    const int fd = ::open(QFile::encodeName(probe).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("cannot create a probe file: %1").arg(qt_error_string(errno));
    auto cleanup = qScopeGuard([&] {
        ::close(fd);
        setImmutableFlag(probe, false);
        QFile::remove(probe);
    });
    if (!setImmutableFlag(probe, true))
        return QStringLiteral(
                   "cannot make a file immutable (needs CAP_LINUX_IMMUTABLE and a file system with the flag): %1")
            .arg(qt_error_string(errno));
    if (::pwrite(fd, "x", 1, 0) == 1)
        return QStringLiteral("this file system lets an immutable file be written through an open descriptor");
    return {};
}

std::size_t pendingRows(RunningWindow& app) { return test::recordStore(*app.window)->pendingCount(); }

} // namespace

class TestStoreFaults : public QObject {
    Q_OBJECT

private slots:
    void lockedStoreKeepsTheWindowLiveAndLosesNoRow();
    void fullDiskKeepsRowsUntilThereIsRoom();
    void readOnlyFileKeepsRowsUntilItTakesWritesAgain();
    void folderThatCannotTakeTheStoreNamesWhy();
    void rowsTheTableRefusesAreCountedNotRetried();

private:
    void refuseWritesWhileFramesArrive(RunningWindow& app, const std::function<void()>& refuse,
                                       const std::function<void()>& giveBack, const QString& reason,
                                       const QString& summary);
};

// Frames at the line's pace; the store refuses writes for a while and then
// takes them again. Every frame must end up as a row, in order.
void TestStoreFaults::refuseWritesWhileFramesArrive(RunningWindow& app, const std::function<void()>& refuse,
                                                    const std::function<void()>& giveBack, const QString& reason,
                                                    const QString& summary)
{
    Tarnwick& w = *app.window;
    QVERIFY(test::serialLine(w)->isOpen());
    RecordStore* records = test::recordStore(w);
    QSignalSpy failed(records, &RecordStore::writeFailed);
    LoopWatch watch;
    QVERIFY(app.feedUntilStored(10));

    refuse();
    if (QTest::currentTestFailed())
        return;
    // Rows pile up in memory and the operator is told, without a box.
    QTRY_VERIFY_WITH_TIMEOUT(failed.count() > 0, 10000);
    QVERIFY2(failed.at(0).at(0).toString().contains(reason), qPrintable(failed.at(0).at(0).toString()));
    const std::size_t waitingFrom = pendingRows(app);
    QTRY_VERIFY_WITH_TIMEOUT(pendingRows(app) >= waitingFrom + 30, 10000);
    // The count shown follows the rows as they pile up.
    // On the line "N record(s) waiting: <few words>", in the tooltip with
    // SQLite's words.
    const QRegularExpression waiting(QStringLiteral("^(\\d+) record\\(s\\) waiting: (.+?)(  \\||$)"));
    const QRegularExpression waitingWhole(
        QStringLiteral("(\\d+) record\\(s\\) waiting to be saved: (.+) \\(retrying\\)"));
    QTRY_VERIFY(waiting.match(app.status()).captured(1).toULongLong() >= waitingFrom + 30);
    // A few words on the line; SQLite's own, with the system's reason, in its tooltip.
    QCOMPARE(waiting.match(app.status()).captured(2), summary);
    QVERIFY2(test::statusLine(w)->text().startsWith(waiting.match(app.status()).captured(0).left(20)),
             qPrintable(test::statusLine(w)->text()));
    QVERIFY2(test::shownText(test::statusSection(w, StatusPanel::Notice))
                 .startsWith(waiting.match(app.status()).captured(0).left(20)),
             qPrintable(test::statusLine(w)->text()));
    QVERIFY2(waitingWhole.match(test::statusLine(w)->toolTip()).captured(2).contains(reason),
             qPrintable(test::statusLine(w)->toolTip()));
    QVERIFY(test::statusNoticeInRed(w)); // shown in red
    qInfo("status line while refused: %s", qPrintable(app.status()));
    qInfo("its tooltip: %s", qPrintable(test::statusLine(w)->toolTip()));
    const std::int64_t storedWhileRefused = storedRows(app.store());

    giveBack();
    if (QTest::currentTestFailed())
        return;
    // Every row that waited, and every frame sent until now, reaches the
    // file. The line goes on: the rows of its last few milliseconds may wait
    // for their commit at any moment, so the count waiting is not the measure.
    const std::int64_t sentWhenGivenBack = app.feeder.sent();
    QTRY_VERIFY_WITH_TIMEOUT(
        storedRows(app.store()) >= sentWhenGivenBack && storedRows(app.store()) > storedWhileRefused + 30, 10000);
    QCOMPARE(everyFrameStored(app.feeder, app.store()), QString());
    QTRY_VERIFY(!app.status().contains(QStringLiteral("record(s) waiting")));
    QVERIFY(!test::statusNoticeInRed(w));
    QCOMPARE(app.boxes.count(), 0);
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), int(app.feeder.sent()));
    // A window that waited on the store would stall here for as long as the
    // store refused; a busy machine costs a fraction of that.
    qInfo("longest gap between ticks of a 10 ms timer: %lld ms", watch.worstGapMs());
    QVERIFY2(watch.worstGapMs() < 1000,
             qPrintable(QStringLiteral("the event loop stalled for %1 ms").arg(watch.worstGapMs())));
}

void TestStoreFaults::lockedStoreKeepsTheWindowLiveAndLosesNoRow()
{
    RunningWindow app;
    app.start();
    QProcess holder;
    holder.setProcessChannelMode(QProcess::SeparateChannels);
    auto reap = qScopeGuard([&holder] {
        holder.kill();
        holder.waitForFinished(5000);
    });
    QSignalSpy said(&holder, &QProcess::readyReadStandardOutput);
    QSignalSpy finished(&holder, &QProcess::finished);
    refuseWritesWhileFramesArrive(
        app,
        [&] {
            holder.start(QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--hold-write-lock"), app.store(), QStringLiteral("3000")});
            QVERIFY(said.wait(10000));
            QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("locked"));
        },
        [&] {
            // The other program lets go by itself after its three seconds.
            QVERIFY(finished.wait(10000));
            QCOMPARE(holder.exitCode(), 0);
        },
        QStringLiteral("locked"), QStringLiteral("locked by another program"));
}

void TestStoreFaults::fullDiskKeepsRowsUntilThereIsRoom()
{
    if (!privateMounts)
        QSKIP("mounting a small tmpfs needs root (CAP_SYS_ADMIN) for a private mount namespace");
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray where = QFile::encodeName(mountPoint.path());
    if (::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(qt_error_string(errno))));
    auto unmount = qScopeGuard([&] { ::umount2(where.constData(), MNT_DETACH); });

    RunningWindow app(mountPoint.path());
    app.start();
    const QString filler = mountPoint.filePath(QStringLiteral("filler"));
    refuseWritesWhileFramesArrive(
        app,
        [&] {
            // Take every free block, to the last one.
            QFile file(filler);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            while (file.write(block) == block.size() && file.flush()) {
            }
            while (file.write("f", 1) == 1 && file.flush()) {
            }
        },
        [&] { QVERIFY(QFile::remove(filler)); }, QStringLiteral("full"), QStringLiteral("disk full"));
}

void TestStoreFaults::readOnlyFileKeepsRowsUntilItTakesWritesAgain()
{
    RunningWindow app;
    const QString unsupported = immutableRefusesOpenWriters(app.dir);
    if (!unsupported.isEmpty())
        QSKIP(qPrintable(unsupported));
    app.start();
    // The database and its log both: with the log still writable the rows
    // would go on being stored there, which is no fault.
    const QStringList files {app.store(), app.store() + QStringLiteral("-wal")};
    auto restore = qScopeGuard([&] {
        for (const QString& f : files)
            setImmutableFlag(f, false);
    });
    refuseWritesWhileFramesArrive(
        app,
        [&] {
            for (const QString& f : files)
                QVERIFY(setImmutableFlag(f, true));
        },
        [&] {
            for (const QString& f : files)
                QVERIFY(setImmutableFlag(f, false));
        },
        // The system's reason, not only SQLite's "disk I/O error".
        qt_error_string(EPERM), QStringLiteral("cannot write the file"));
}

// No record.db yet, in a folder where none can be made: the warning says why
// it cannot be made there, not that it is missing.
void TestStoreFaults::folderThatCannotTakeTheStoreNamesWhy()
{
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    int expected = EACCES;
    QByteArray mounted;
    auto unmount = qScopeGuard([&mounted] {
        if (!mounted.isEmpty())
            ::umount2(mounted.constData(), MNT_DETACH);
    });
    if (::geteuid() == 0) {
        // Root writes wherever the mode bits say no; a read-only mount stops it.
        if (!privateMounts)
            QSKIP("a read-only mount needs a private mount namespace, which this process could not enter");
        const QByteArray where = QFile::encodeName(mountPoint.path());
        if (::mount("tmpfs", where.constData(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(qt_error_string(errno))));
        mounted = where;
        expected = EROFS;
    } else {
        QVERIFY(QFile::setPermissions(mountPoint.path(), QFile::ReadOwner | QFile::ExeOwner));
    }
    RunningWindow app(mountPoint.path());
    app.start();
    QCOMPARE(app.boxes.count(), 1);
    const QStringList lines = app.boxes.seen().at(0).text.split(u'\n');
    QCOMPARE(app.boxes.seen().at(0).title, QStringLiteral("警告"));
    QCOMPARE(lines.value(0), QStringLiteral("The database cannot be used; check it and start the program again."));
    QVERIFY2(lines.value(2).contains(qt_error_string(expected)), qPrintable(lines.value(2)));
    QVERIFY2(!lines.value(2).contains(qt_error_string(ENOENT)), qPrintable(lines.value(2)));
    app.window.reset();
    QFile::setPermissions(mountPoint.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// An operator's table with a rule that takes no more rows: the line counts
// the rows it refused, in red, and does not say that they wait or are retried.
void TestStoreFaults::rowsTheTableRefusesAreCountedNotRetried()
{
    const Translators english(Language::English);
    RunningWindow app;
    {
        sqlite::Db db = sqlite::Db::open(app.store(), sqlite::Db::Mode::ReadWriteCreate);
        test::makeRecordTable(db);
        db.exec("CREATE TRIGGER station_closed BEFORE INSERT ON data WHEN (SELECT count(*) FROM data) >= 2 "
                "BEGIN SELECT RAISE(ABORT, 'station closed'); END");
    }
    app.start();
    Tarnwick& w = *app.window;
    QVERIFY(test::serialLine(w)->isOpen());
    QVERIFY(app.instrument.write(sequenceFrames(0, 2)));
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 2);
    QVERIFY(app.instrument.write(sequenceFrames(2, 3)));
    QTRY_VERIFY2(app.status().contains(QStringLiteral("3 records refused by the table and not saved")),
                 qPrintable(app.status()));
    QVERIFY2(test::statusLine(w)->toolTip().contains(
                 QStringLiteral("3 records refused by the table and not saved (station closed)")),
             qPrintable(test::statusLine(w)->toolTip()));
    QVERIFY2(!app.status().contains(QStringLiteral("waiting")), qPrintable(app.status()));
    QVERIFY(!app.status().contains(QStringLiteral("retrying")));
    QVERIFY(test::statusNoticeInRed(w)); // shown in red
    QCOMPARE(storedRows(app.store()), std::int64_t(2));
    QCOMPARE(test::DataGrid1(w)->model()->rowCount(), 2);
    QCOMPARE(app.boxes.count(), 0);
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--hold-write-lock") == 0)
        return holdWriteLock(argv[2], std::atoi(argv[3]));
    // Before any thread exists: the namespace is the calling thread's alone.
    privateMounts = enterPrivateMountNamespace();
    QApplication app(argc, argv);
    TestStoreFaults test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_faults.moc"
