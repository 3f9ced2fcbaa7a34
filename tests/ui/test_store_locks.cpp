// SQLite keeps its locks on the store as POSIX locks, which the process loses
// on a file as soon as any descriptor of that file is closed. The export
// dialog lists the store's folder while frames arrive; afterwards another
// program opens the store. The program must still hold its locks, and every
// frame must still become a row.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include "fault_fixture.h"
#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Another program reads the store: opens it for writing, as the sqlite3
// shell does, counts the rows and says how many.
int countRows(const char* path)
{
    try {
        sqlite::Db db = sqlite::Db::open(QString::fromLocal8Bit(path), sqlite::Db::Mode::ReadWrite);
        db.exec("PRAGMA busy_timeout=5000");
        std::printf("%lld\n", static_cast<long long>(rowCount(db)));
        return 0;
    } catch (const sqlite::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// Run in a child: the locks the process `owner` holds on the file at path,
// one line each ("READ 128-128"), as F_GETLK finds them. Asked from another
// process, which sees them conflict with a write lock, and whose descriptor
// of the file takes nothing from the owner when it is closed. F_GETLK names
// one holder of a range, which is exact while no other process has the file
// open. /proc/locks is no help: it is read a page at a time, and while other
// processes take and drop locks it repeats or skips lines.
int listLocks(const char* path, const char* owner)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    const pid_t pid = pid_t(std::strtol(owner, nullptr, 10));
    off_t from = 0;
    for (;;) {
        struct flock probe { };
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = from;
        probe.l_len = 0; // to the end, and beyond
        if (::fcntl(fd, F_GETLK, &probe) != 0) {
            std::perror("F_GETLK");
            ::close(fd);
            return 1;
        }
        if (probe.l_type == F_UNLCK)
            break;
        const bool toEnd = probe.l_len == 0;
        if (probe.l_pid == pid) {
            const QByteArray end
                = toEnd ? QByteArray("EOF") : QByteArray::number(qint64(probe.l_start + probe.l_len - 1));
            std::printf("%s %lld-%s\n", probe.l_type == F_RDLCK ? "READ" : "WRITE",
                        static_cast<long long>(probe.l_start), end.constData());
        }
        if (toEnd)
            break;
        from = std::max(from + 1, off_t(probe.l_start + probe.l_len));
    }
    ::close(fd);
    return 0;
}

// The byte ranges this process holds locked on the file at path, each after
// the file's name.
QStringList locksHeldOn(const QString& path)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--list-locks"), path, QString::number(qint64(::getpid()))});
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        qWarning("cannot list the locks on %s: %s", qPrintable(path), child.readAllStandardError().constData());
        return {QStringLiteral("(not listed)")};
    }
    QStringList held;
    for (const QString& range : QString::fromLatin1(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts))
        held << QFileInfo(path).fileName() + u' ' + range;
    return held;
}

} // namespace

class TestStoreLocks : public QObject {
    Q_OBJECT

private slots:
    void exportDialogLeavesTheStoresLocksAlone();
};

void TestStoreLocks::exportDialogLeavesTheStoresLocksAlone()
{
    RunningWindow app;
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.feedUntilStored(10));

    const QString shm = app.store() + QStringLiteral("-shm");
    const auto storeLocks = [&] { return locksHeldOn(app.store()) + locksHeldOn(shm); };
    const QStringList heldBefore = storeLocks();
    // While its connection is open the program holds a read lock on the
    // shared-memory file; a program that opens the store and finds none
    // believes itself the first and rebuilds that file under it.
    QVERIFY2(!locksHeldOn(shm).isEmpty(), "no lock on record.db-shm before the dialog: nothing to check");

    test::cmdExport(w)->click();
    auto* dialog = w.findChild<QFileDialog*>(QStringLiteral("exportDialog"));
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    auto* files = dialog->findChild<QFileSystemModel*>();
    QVERIFY(files);
    // The folder the dialog lists is the store's, and the user sees no store
    // file in it.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(app.dir).canonicalPath());
    // Files the name filter leaves out are still listed; shown greyed, as
    // some platforms do, they are asked for their icons as well.
    files->setNameFilterDisables(true);
    const QModelIndex folder = files->index(app.dir);
    QTRY_VERIFY(files->rowCount(folder) >= 3);
    // Every icon and type of the folder, as a view showing it would ask.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            bool all = true;
            for (const QString& name :
                 {QStringLiteral("record.db"), QStringLiteral("record.db-wal"), QStringLiteral("record.db-shm")}) {
                const QModelIndex file = files->index(QDir(app.dir).filePath(name));
                (void)files->data(file, Qt::DecorationRole);
                all = all && file.isValid() && !files->type(file).isEmpty();
            }
            return all;
        }(),
        10000);
    QTest::qWait(300); // the dialog's gatherer thread finishes what it started
    QCOMPARE(storeLocks(), heldBefore);
    auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
    QVERIFY(view);
    QAbstractItemModel* shown = view->model();
    QStringList shownNames;
    for (int r = 0; r < shown->rowCount(view->rootIndex()); ++r)
        shownNames << shown->index(r, 0, view->rootIndex()).data().toString();
    QVERIFY2(!shownNames.contains(QStringLiteral("record.db")) && !shownNames.contains(QStringLiteral("record.db-wal")),
             qPrintable(shownNames.join(u',')));

    // Another program opens the store while frames keep arriving.
    QProcess reader;
    reader.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--count-rows"), app.store()});
    QVERIFY(reader.waitForFinished(20000));
    QCOMPARE(reader.exitCode(), 0);
    bool counted = false;
    const std::int64_t readerSaw = reader.readAllStandardOutput().trimmed().toLongLong(&counted);
    QVERIFY(counted);
    QVERIFY(readerSaw >= 10);
    QCOMPARE(storeLocks(), heldBefore);

    dialog->reject();
    const std::int64_t afterReader = storedRows(app.store());
    QTRY_VERIFY(storedRows(app.store()) > afterReader + 20);
    QCOMPARE(everyFrameStored(app.feeder, app.store()), QString());
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), int(app.feeder.sent()));
    QCOMPARE(app.boxes.count(), 0);
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--count-rows") == 0)
        return countRows(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--list-locks") == 0)
        return listLocks(argv[2], argv[3]);
    QApplication app(argc, argv);
    TestStoreLocks test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_locks.moc"
