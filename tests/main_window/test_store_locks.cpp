// SQLite keeps its locks on the store as POSIX locks, which the process loses
// on a file as soon as any descriptor of that file is closed. The export
// dialog lists the store's folder while frames arrive; afterwards another
// program opens the store. The program must still hold its locks, and every
// frame must still become a row.

#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include "adodc.h"
#include "datagrid.h"
#include "fault_fixture.h"
#include "mscomm.h"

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
    } catch (const ControlError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// The byte ranges this process holds locked on the file at path, as the
// kernel lists them in /proc/locks ("POSIX ADVISORY READ pid maj:min:inode
// start end").
QStringList locksHeldOn(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pid = QByteArray::number(qint64(::getpid()));
    const QByteArray inode = QByteArray::number(qulonglong(st.st_ino));
    QStringList held;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 8 || f.at(1) == "->" || f.at(1) != "POSIX")
            continue;
        if (f.at(4) == pid && f.at(5).split(':').value(2) == inode)
            held << QString::fromLatin1(f.at(3) + ' ' + f.at(6) + '-' + f.at(7));
    }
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
    app.start();
    Tarnwick& w = *app.window;
    QVERIFY(test::MSComm1(w)->PortOpen());
    QAbstractItemModelTester gridModel(test::DataGrid1(w)->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    FrameFeeder feeder(app.instrument, kLineFramesPerSecond);
    feeder.start();
    QTRY_VERIFY(storedRows(app.store()) >= 10);

    const QString shm = app.store() + QStringLiteral("-shm");
    const QStringList heldBefore = locksHeldOn(shm);
    // While its connection is open the program holds a read lock on the
    // shared-memory file; a program that opens the store and finds none
    // believes itself the first and rebuilds that file under it.
    QVERIFY2(!heldBefore.isEmpty(), "no lock on record.db-shm before the dialog: nothing to check");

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
            for (const QString& name : {QStringLiteral("record.db"), QStringLiteral("record.db-wal"), QStringLiteral("record.db-shm")}) {
                const QModelIndex file = files->index(QDir(app.dir).filePath(name));
                (void)files->data(file, Qt::DecorationRole);
                all = all && file.isValid() && !files->type(file).isEmpty();
            }
            return all;
        }(),
        10000);
    QTest::qWait(300); // the dialog's gatherer thread finishes what it started
    QCOMPARE(locksHeldOn(shm), heldBefore);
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
    QCOMPARE(locksHeldOn(shm), heldBefore);

    dialog->reject();
    const std::int64_t afterReader = storedRows(app.store());
    QTRY_VERIFY(storedRows(app.store()) > afterReader + 20);
    feeder.stop();
    QTRY_VERIFY(feeder.drained());
    QTRY_COMPARE_WITH_TIMEOUT(storedRows(app.store()), std::int64_t(feeder.sent()), 10000);
    QCOMPARE(sequenceMismatch(sequenceInStore(app.store())), QString());
    QCOMPARE(integrityCheck(app.store()), QStringLiteral("ok"));
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), int(feeder.sent()));
    QCOMPARE(app.boxes.count(), 0);
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--count-rows") == 0)
        return countRows(argv[2]);
    QApplication app(argc, argv);
    TestStoreLocks test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_locks.moc"
