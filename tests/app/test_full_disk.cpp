// Records that record.db does not take, on a disk that is nearly full: a
// rescue store beside it that cannot be written whole leaves no partial file
// there, and its rows go to the state folder; only when that fails too are
// they lost, and the exit status says so.
//
// The disk is a small tmpfs mounted in a mount namespace of this test's own,
// which ends with the test however it ends: a killed test leaves no mount
// behind. Where no namespace or no mount can be made (a root without the
// right to mount), the tests say so and are skipped.

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "program_run.h"
#include "store/record_store.h"
#include "store/rescue_store.h"
#include "window_controls.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// A mount namespace of its own, as `unshare -m` makes one, which the
// programs the test starts share. Before main(), since only the calling
// thread enters it and no other thread runs yet. Empty, or why it cannot be
// had.
QString enterMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return systemError("unshare(CLONE_NEWNS)");
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return systemError("making the mounts private");
    return {};
}

const QString kNamespaceFailure = enterMountNamespace();

// A tmpfs of its own at "disk" in a temporary folder; the folder beside it
// is the test's, on the machine's own disk.
struct SmallDisk {
    QTemporaryDir tmp;
    QString path = tmp.filePath(QStringLiteral("disk"));
    QString failure; // why it is not there
    bool mounted = false;

    explicit SmallDisk(qint64 bytes)
    {
        if (!kNamespaceFailure.isEmpty()) {
            failure = kNamespaceFailure;
            return;
        }
        if (!QDir().mkpath(path)) {
            failure = QStringLiteral("%1 cannot be made").arg(path);
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes);
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
            != 0) {
            failure = systemError("mount -t tmpfs");
            return;
        }
        mounted = true;
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    qint64 freeBytes() const
    {
        struct statvfs fs { };
        if (::statvfs(QFile::encodeName(path).constData(), &fs) != 0)
            return -1;
        return qint64(fs.f_bavail) * qint64(fs.f_frsize);
    }
    QString filler() const { return QDir(path).filePath(QStringLiteral("filler")); }
    // Fills the disk with one file until about leave bytes are free (none:
    // until it takes no more).
    bool fillLeaving(qint64 leave)
    {
        const int fd = ::open(QFile::encodeName(filler()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(64 * 1024, 'x');
        qint64 more = freeBytes() - leave;
        bool ok = more >= 0;
        while (ok && (leave == 0 || more > 0)) {
            const auto n = ::write(fd, chunk.constData(), size_t(leave == 0 ? chunk.size() : qMin(more, chunk.size())));
            if (n < 0) {
                ok = leave == 0 && errno == ENOSPC;
                break;
            }
            more -= n;
        }
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
        return ok;
    }
    bool empty() { return QFile::remove(filler()); }
};

QString stateFolderIn(const QString& stateHome) { return QDir(stateHome).filePath(QStringLiteral("tarnwick")); }

// Every file a rescue store leaves, its journal too.
QStringList rescueFilesIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("record-unsaved-*")}, QDir::Files | QDir::Hidden);
}

// Hands bytes to the terminal while this thread's event loop runs: the
// window reading them is on it.
bool writeWhileRunning(Pty& pty, QByteArray bytes)
{
    return QTest::qWaitFor(
        [&] {
            const ssize_t n = ::write(pty.masterFd(), bytes.constData(), size_t(bytes.size()));
            if (n > 0)
                bytes.remove(0, n);
            return bytes.isEmpty();
        },
        30000);
}

// Room for the copy of the program beside its store, and 8 MiB.
qint64 diskForProgram() { return QFileInfo(QStringLiteral(TARNWICK_EXECUTABLE)).size() + 8 * 1024 * 1024; }

} // namespace

class TestFullDisk : public QObject {
    Q_OBJECT

private slots:
    void recordsAtExitGoToTheStateFolderWhenTheDiskIsFull_data();
    void recordsAtExitGoToTheStateFolderWhenTheDiskIsFull();
    void recordsPastTheLimitGoToTheStateFolderWhenTheDiskIsFull_data();
    void recordsPastTheLimitGoToTheStateFolderWhenTheDiskIsFull();
    void recordsRescuedAndRecordsLostEndWithStatus4();
};

void TestFullDisk::recordsAtExitGoToTheStateFolderWhenTheDiskIsFull_data()
{
    QTest::addColumn<qint64>("free");
    // The rescue store is made there, and its rows' write fails.
    QTest::newRow("room for the file, not its rows") << qint64(40 * 1024);
    QTest::newRow("no room at all") << qint64(0);
}

void TestFullDisk::recordsAtExitGoToTheStateFolderWhenTheDiskIsFull()
{
    QFETCH(qint64, free);
    SmallDisk disk(diskForProgram());
    if (!disk.mounted)
        QSKIP(qPrintable(
            QStringLiteral("needs a small tmpfs of its own, which this process may not mount: %1").arg(disk.failure)));
    const QString stateHome = disk.tmp.filePath(QStringLiteral("state"));
    ProgramRun station(disk.path);
    QVERIFY(station.prepare(QStringLiteral(TARNWICK_EXECUTABLE)));
    station.run->setEnvironment(QStringLiteral("XDG_STATE_HOME"), stateHome);
    QVERIFY2(station.start(), "the program did not start listening");
    const std::int64_t probes = rowsIn(station.store());
    WriteLock lock(station.store());
    QVERIFY(disk.fillLeaving(free));

    QVERIFY(station.run->instrument().write(sequenceFrames(0, 3000)));
    QVERIFY(station.quit());
    const QString said = station.run->errorOutput();
    QVERIFY2(station.exitCode() == 3, qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("3000 records could not be saved in")), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("lost")), qPrintable(said));
    // Nothing left beside the store, not even a part of a file.
    QCOMPARE(rescueFilesIn(disk.path), QStringList());
    const QStringList rescues = RescueStore::findIn({stateFolderIn(stateHome)});
    QCOMPARE(rescues.size(), qsizetype(1));
    QVERIFY2(said.contains(rescues.first()), qPrintable(said));
    const std::vector<std::int64_t> aside = sequenceInStore(rescues.first());
    QCOMPARE(aside.size(), std::size_t(3000));
    QCOMPARE(sequenceMismatch(aside), QString());
    QCOMPARE(rowsIn(station.store()), probes);
}

// While the program runs: rows waiting past the limit go to the state folder
// when the store's folder cannot take them (a new file there, or more rows
// in the file an earlier spill made), and into the store from there once it
// takes writes again.
void TestFullDisk::recordsPastTheLimitGoToTheStateFolderWhenTheDiskIsFull_data()
{
    QTest::addColumn<bool>("roomForTheFirst");
    QTest::newRow("the first rows past the limit") << false;
    QTest::newRow("rows past the limit once more") << true;
}

void TestFullDisk::recordsPastTheLimitGoToTheStateFolderWhenTheDiskIsFull()
{
    QFETCH(bool, roomForTheFirst);
    SmallDisk disk(8 * 1024 * 1024);
    if (!disk.mounted)
        QSKIP(qPrintable(
            QStringLiteral("needs a small tmpfs of its own, which this process may not mount: %1").arg(disk.failure)));
    const QString stateHome = disk.tmp.filePath(QStringLiteral("state"));
    const QByteArray previousState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
    const auto restoreState = qScopeGuard([&] {
        if (previousState.isEmpty())
            qunsetenv("XDG_STATE_HOME");
        else
            qputenv("XDG_STATE_HOME", previousState);
    });

    RunningWindow app(disk.path);
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    RecordStore* records = test::recordStore(w);
    // More rows than the disk has room for go aside at once.
    records->setWaitingLimit(2000);
    WriteLock lock(app.store());
    std::uint32_t sent = 0;
    QStringList beside;
    if (roomForTheFirst) {
        QVERIFY(writeWhileRunning(app.instrument, sequenceFrames(0, 2500)));
        sent = 2500;
        QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(QStringLiteral("2500 record(s) waiting to be saved")),
                                  qPrintable(app.status()), 30000);
        beside = rescueFilesIn(disk.path);
        QCOMPARE(beside.size(), qsizetype(1));
    }
    QVERIFY(disk.fillLeaving(40 * 1024));

    QVERIFY(writeWhileRunning(app.instrument, sequenceFrames(sent, 3000)));
    sent += 3000;
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(QStringLiteral("%1 record(s) waiting to be saved").arg(sent)),
                              qPrintable(app.status()), 30000);
    // What an earlier spill put beside the store stays as it was.
    QCOMPARE(rescueFilesIn(disk.path), beside);
    std::int64_t first = 0;
    if (roomForTheFirst) {
        const std::vector<std::int64_t> earlier = sequenceInStore(QDir(disk.path).filePath(beside.first()));
        QCOMPARE(earlier.size(), std::size_t(2001));
        QCOMPARE(sequenceMismatch(earlier), QString());
        first = 2001;
    }
    const QStringList rescues = RescueStore::findIn({stateFolderIn(stateHome)});
    QCOMPARE(rescues.size(), qsizetype(1));
    const std::vector<std::int64_t> aside = sequenceInStore(rescues.first());
    QVERIFY2(aside.size() > 2000, qPrintable(QString::number(aside.size())));
    QCOMPARE(sequenceMismatch(aside, first), QString());

    QVERIFY(disk.empty());
    lock.release();
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(app.store()), std::int64_t(sent), 30000);
    QCOMPARE(sequenceMismatch(sequenceInStore(app.store())), QString());
    QTRY_COMPARE(RescueStore::findIn({stateFolderIn(stateHome)}), QStringList());
    QTRY_COMPARE(rescueFilesIn(disk.path), QStringList());
    QTRY_VERIFY2(!app.status().contains(QStringLiteral("waiting")), qPrintable(app.status()));
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), int(sent));
}

// The state folder is the store's own folder, on a full disk, and a rescue
// store of an earlier run still waits for the store: its rows are kept, the
// rows of this run are kept nowhere, and the status is that of the loss.
void TestFullDisk::recordsRescuedAndRecordsLostEndWithStatus4()
{
    SmallDisk disk(diskForProgram());
    if (!disk.mounted)
        QSKIP(qPrintable(
            QStringLiteral("needs a small tmpfs of its own, which this process may not mount: %1").arg(disk.failure)));
    // $XDG_STATE_HOME/tarnwick is the program's folder.
    const QString folder = stateFolderIn(disk.path);
    QVERIFY(QDir().mkpath(folder));
    ProgramRun station(folder);
    const auto prepare = [&] {
        if (!station.prepare(QStringLiteral(TARNWICK_EXECUTABLE)))
            return false;
        station.run->setEnvironment(QStringLiteral("XDG_STATE_HOME"), disk.path);
        return true;
    };
    QVERIFY(prepare());
    QVERIFY2(station.start(), "the program did not start listening");
    QVERIFY(station.quit());
    QCOMPARE(station.exitCode(), 0);

    RescueStore earlier = RescueStore::create(
        folder, QString(), station.store(), {}, 20, [](std::size_t r, std::vector<QVariant>& values) {
            values = {QVariant(), QStringLiteral("20261222101500"), int(r), 0.5, 2, QStringLiteral("PASS"), 4};
        });
    const QString earlierPath = earlier.path();
    earlier.close();
    WriteLock lock(station.store());
    QVERIFY(disk.fillLeaving(0));

    QVERIFY(prepare());
    QVERIFY2(station.start(false), "the program did not start");
    QVERIFY(station.run->instrument().write(sequenceFrames(0, 30)));
    QVERIFY(station.quit());
    const QString said = station.run->errorOutput();
    QVERIFY2(station.exitCode() == 4, qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("20 records could not be saved in")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("30 records could be saved nowhere and are lost")), qPrintable(said));
    QCOMPARE(RescueStore::findIn({folder}), QStringList {earlierPath});
    QCOMPARE(rowsIn(earlierPath), std::int64_t(20));
}

QTEST_MAIN(TestFullDisk)
#include "test_full_disk.moc"
