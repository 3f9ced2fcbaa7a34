// What happens to the store's files while frames arrive: renamed or removed
// under the running window, or read again after a delete while another
// program has changed the table.

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <sys/stat.h>

#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "fault_fixture.h"
#include "immutable_flag.h"
#include "record_table.h"
#include "serial/serial_line.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/status_line.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

void alterFromOutside(const QString& path, const char* sql)
{
    sqlite::Db other = sqlite::Db::open(path, sqlite::Db::Mode::ReadWrite);
    other.exec("PRAGMA busy_timeout=5000");
    other.exec(sql);
}

} // namespace

class TestStoreFiles : public QObject {
    Q_OBJECT

private slots:
    void storeMovedOrRemovedWhileFramesArrive_data();
    void storeMovedOrRemovedWhileFramesArrive();
    void rowsWaitWhileTheTableCannotBeReadAgain();
    void storeMovedFromAFolderThatTakesNoNewFileSaysWhy();
    void fileRefusedInPlaceOfAMovedStoreIsLeftAsItWas();
    void linkToAMissingFileInPlaceOfAMovedStoreIsNotFollowed();
    void storeReplacedByAFileReadOnlyForAWhileRecovers_data();
    void storeReplacedByAFileReadOnlyForAWhileRecovers();
};

void TestStoreFiles::storeMovedOrRemovedWhileFramesArrive_data()
{
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QString>("renamedTo");
    QTest::newRow("renamed") << QStringList() << QStringLiteral("moved.db");
    QTest::newRow("removed") << QStringList {QStringLiteral("record.db")} << QString();
    QTest::newRow("removed with its log")
        << QStringList {QStringLiteral("record.db"), QStringLiteral("record.db-wal"), QStringLiteral("record.db-shm")}
        << QString();
}

void TestStoreFiles::storeMovedOrRemovedWhileFramesArrive()
{
    QFETCH(QStringList, removed);
    QFETCH(QString, renamedTo);
    RunningWindow app;
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.feedUntilStored(20));

    const QString moved = renamedTo.isEmpty() ? QString() : QDir(app.dir).filePath(renamedTo);
    if (!moved.isEmpty())
        QVERIFY(QFile::rename(app.store(), moved));
    for (const QString& name : removed)
        QVERIFY(QFile::remove(QDir(app.dir).filePath(name)));

    QTRY_VERIFY_WITH_TIMEOUT(app.status().contains(storeReplacedNotice()), 10000);
    QVERIFY(test::statusNoticeInRed(w)); // in red
    QTRY_VERIFY(storedRows(app.store()) >= 20);
    // The new record.db holds every frame from some point to the last; the
    // renamed file holds every one before it, none twice, none lost.
    std::int64_t first = 0;
    QCOMPARE(lastFramesStored(app.feeder, app.store(), &first), QString());
    QTRY_COMPARE(test::recordStore(w)->pendingCount(), std::size_t(0));
    if (!moved.isEmpty()) {
        w.close();
        app.window.reset(); // the old file is written out when its connection goes
        QCOMPARE(firstFramesIn(moved, first), QString());
        QCOMPARE(integrityCheck(moved), QStringLiteral("ok"));
    } else {
        // The grid shows the new file's rows.
        QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), int(storedRows(app.store())));
        QVERIFY(test::DataGrid1(w)->isColumnHidden(0));
    }
    QCOMPARE(integrityCheck(app.store()), QStringLiteral("ok"));
    QCOMPARE(app.boxes.count(), 0);
}

// After a delete the table is read again; another program has renamed it
// meanwhile, so that fails. Frames keep arriving: they wait, the status line
// says why, and once the table is back every one of them is written.
void TestStoreFiles::rowsWaitWhileTheTableCannotBeReadAgain()
{
    RunningWindow app;
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.feedUntilStored(10));

    alterFromOutside(app.store(), "ALTER TABLE data RENAME TO data_elsewhere");
    app.deleteAll();
    QTRY_COMPARE(app.boxes.count(), 1); // the delete failed, and says so
    QTRY_VERIFY(test::recordStore(w)->pendingCount() >= 20);
    QTRY_VERIFY(app.status().contains(QStringLiteral("data")));
    QVERIFY(app.status().contains(QStringLiteral("record(s) waiting")));
    QVERIFY(test::statusNoticeInRed(w));

    alterFromOutside(app.store(), "ALTER TABLE data_elsewhere RENAME TO data");
    QCOMPARE(everyFrameStored(app.feeder, app.store()), QString());
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), int(app.feeder.sent()));
    QVERIFY(test::DataGrid1(w)->isColumnHidden(0));
    QTRY_VERIFY(!test::statusNoticeInRed(w));
}

// record.db is moved away and no new file can be made in its folder: the
// rows wait, the line says in its own words why the new store cannot be
// made, and once it can every row is in one of the two files.
void TestStoreFiles::storeMovedFromAFolderThatTakesNoNewFileSaysWhy()
{
    RunningWindow app;
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.feedUntilStored(10));

    const QString moved = QDir(app.dir).filePath(QStringLiteral("record-moved.db"));
    QVERIFY(QFile::rename(app.store(), moved));
    if (!setImmutableFlag(app.dir, true))
        QSKIP("cannot make a folder immutable here (needs CAP_LINUX_IMMUTABLE and a file system with the flag)");
    auto thaw = qScopeGuard([&app] { setImmutableFlag(app.dir, false); });
    const QRegularExpression waiting(QStringLiteral("^\\d+ record\\(s\\) waiting: (.+?)(  \\||$)"));
    QTRY_COMPARE_WITH_TIMEOUT(waiting.match(app.status()).captured(1), QStringLiteral("cannot write the file"), 10000);
    QVERIFY2(test::statusLine(w)->toolTip().contains(QStringLiteral("unable to open database file")),
             qPrintable(test::statusLine(w)->toolTip()));

    QVERIFY(setImmutableFlag(app.dir, false));
    QTRY_VERIFY_WITH_TIMEOUT(app.status().contains(storeReplacedNotice()), 10000);
    std::int64_t first = 0;
    QCOMPARE(lastFramesStored(app.feeder, app.store(), &first), QString());
    w.close();
    app.window.reset();
    QCOMPARE(firstFramesIn(moved, first), QString());
    QCOMPARE(app.boxes.count(), 0);
}

// record.db is moved away and a file the program refuses (too few fields,
// with a row of its own) takes its place: the reopen fails, the rows wait,
// and neither their commits nor Delete, pressed and not asking, change a
// byte of it. Once it is gone the rows go into a new store.
void TestStoreFiles::fileRefusedInPlaceOfAMovedStoreIsLeftAsItWas()
{
    RunningWindow app;
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.instrument.write(sequenceFrames(0, 20)));
    QTRY_COMPARE(storedRows(app.store()), std::int64_t(20));

    const QString refused = QDir(app.dir).filePath(QStringLiteral("refused.db"));
    {
        sqlite::Db db = sqlite::Db::open(refused, sqlite::Db::Mode::ReadWriteCreate);
        db.exec("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER)");
        db.exec("INSERT INTO data (time, reading0) VALUES ('20260101120000', 7)");
    }
    QFile file(refused);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    file.close();
    const QString moved = QDir(app.dir).filePath(QStringLiteral("moved.db"));
    QVERIFY(QFile::rename(app.store(), moved));
    QVERIFY(QFile::rename(refused, app.store()));

    QVERIFY(app.instrument.write(sequenceFrames(20, 20)));
    QTRY_VERIFY2_WITH_TIMEOUT(test::statusLine(w)->toolTip().contains(QStringLiteral("has 3 fields")),
                              qPrintable(test::statusLine(w)->toolTip()), 10000);
    QTRY_COMPARE(test::recordStore(w)->waitingCount(), std::int64_t(20));
    QVERIFY(test::cmdProductDel(w)->isEnabled());
    app.deleteAll();
    QTRY_COMPARE(app.boxes.count(), 1);
    const QStringList said = app.boxes.seen().at(0).text.split(u'\n');
    QCOMPARE(said.value(0), QStringLiteral("No database is open, so no record can be deleted."));
    QVERIFY2(said.value(2).contains(QStringLiteral("has 3 fields")), qPrintable(said.value(2)));
    QCOMPARE(test::recordStore(w)->waitingCount(), std::int64_t(20));
    // Retries meet the file meanwhile (every 100 ms); a rename opens nothing.
    QTest::qWait(500);
    QVERIFY(QFile::rename(app.store(), refused));

    QTRY_VERIFY_WITH_TIMEOUT(app.status().contains(storeReplacedNotice()), 10000);
    QTRY_COMPARE(test::recordStore(w)->waitingCount(), std::int64_t(0));
    QCOMPARE(sequenceMismatch(sequenceInStore(app.store()), 20), QString());
    QCOMPARE(storedRows(app.store()), std::int64_t(20));
    w.close();
    app.window.reset();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex(), before.toHex());
    QCOMPARE(sequenceMismatch(sequenceInStore(moved)), QString());
    QCOMPARE(storedRows(moved), std::int64_t(20));
    QCOMPARE(app.boxes.count(), 1);
}

// record.db is moved away and, at once, a symbolic link to a file that is
// not there takes its place: nothing is made where it points, the rows wait
// and the line names the link's target, and once the link is gone every row
// is in one of the two files.
void TestStoreFiles::linkToAMissingFileInPlaceOfAMovedStoreIsNotFollowed()
{
    RunningWindow app;
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.feedUntilStored(10));

    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("record.db"));
    const QString moved = QDir(app.dir).filePath(QStringLiteral("record-moved.db"));
    const QString link = QDir(app.dir).filePath(QStringLiteral("link.tmp"));
    QVERIFY(QFile::link(target, link));
    // The store keeps its rows under a second name, and the link replaces
    // the first in one step, so the program never finds the path empty.
    QCOMPARE(::link(QFile::encodeName(app.store()).constData(), QFile::encodeName(moved).constData()), 0);
    QCOMPARE(::rename(QFile::encodeName(link).constData(), QFile::encodeName(app.store()).constData()), 0);

    const QRegularExpression waiting(QStringLiteral("^\\d+ record\\(s\\) waiting: (.+?)(  \\||$)"));
    QTRY_COMPARE_WITH_TIMEOUT(waiting.match(app.status()).captured(1), QStringLiteral("cannot write the file"), 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(test::statusLine(w)->toolTip().contains(
                                  QStringLiteral("is a symbolic link to %1, which does not exist").arg(target)),
                              qPrintable(test::statusLine(w)->toolTip()), 10000);
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());

    QVERIFY(QFile::remove(app.store()));
    QTRY_VERIFY_WITH_TIMEOUT(app.status().contains(storeReplacedNotice()), 10000);
    std::int64_t first = 0;
    QCOMPARE(lastFramesStored(app.feeder, app.store(), &first), QString());
    QVERIFY(!QFileInfo(app.store()).isSymLink());
    w.close();
    app.window.reset();
    QCOMPARE(firstFramesIn(moved, first), QString());
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    QCOMPARE(app.boxes.count(), 0);
}

void TestStoreFiles::storeReplacedByAFileReadOnlyForAWhileRecovers_data()
{
    QTest::addColumn<bool>("immutable");
    // By the immutable flag, which even root cannot write past, and by mode
    // bits, which only hold for an unprivileged user: root runs the window
    // as nobody for that case.
    QTest::newRow("immutable flag") << true;
    QTest::newRow("read-only mode") << false;
}

// record.db is moved away and a valid store that the program may not write
// is put in its place; a few seconds later it may be written. The rows that
// waited meanwhile land in it, in order, once.
void TestStoreFiles::storeReplacedByAFileReadOnlyForAWhileRecovers()
{
    QFETCH(bool, immutable);
    if (!immutable && ::geteuid() != 0)
        QSKIP("the read-only-mode case runs the window as nobody, which needs root");
    RunningWindow app;
    auto asNobody = [immutable](bool on) {
        if (!immutable)
            QCOMPARE(::seteuid(on ? 65534 : 0), 0);
    };
    auto restore = qScopeGuard([&] {
        if (!immutable)
            (void)::seteuid(0);
        setImmutableFlag(app.store(), false);
    });
    if (!immutable) {
        // nobody may make files in the folder and use the terminal. Only the
        // user id changes, so the group bits count for it too.
        QCOMPARE(::chmod(QFile::encodeName(app.dir).constData(), 0777), 0);
        QCOMPARE(::chown(QFile::encodeName(app.instrument.slavePath()).constData(), 65534, 65534), 0);
        // A program killed by another test may have left its lock file for
        // this terminal's number; root's, nobody could not take it over.
        QString lockName = app.instrument.slavePath();
        lockName.remove(QStringLiteral("/dev/")).replace(u'/', u'_');
        QFile lock(QStringLiteral("/var/lock/LCK..") + lockName);
        if (lock.open(QIODevice::ReadOnly)) {
            const pid_t owner = pid_t(lock.readLine().trimmed().toLongLong());
            lock.close();
            if (owner <= 0 || (::kill(owner, 0) != 0 && errno == ESRCH))
                lock.remove();
        }
    }
    asNobody(true);
    QVERIFY(app.startListening());
    Tarnwick& w = *app.window;
    QVERIFY(app.instrument.write(sequenceFrames(0, 50)));
    QTRY_COMPARE(storedRows(app.store()), std::int64_t(50));

    // The swap, by root, with no turn of the window's event loop in between:
    // the window first meets the file as one it may not write.
    asNobody(false);
    const QString replacement = QDir(app.dir).filePath(QStringLiteral("replacement.db"));
    {
        sqlite::Db db = sqlite::Db::open(replacement, sqlite::Db::Mode::ReadWriteCreate);
        makeRecordTable(db);
    }
    const QString moved = QDir(app.dir).filePath(QStringLiteral("moved.db"));
    QVERIFY(QFile::rename(app.store(), moved));
    QVERIFY(QFile::rename(replacement, app.store()));
    if (immutable) {
        if (!setImmutableFlag(app.store(), true))
            QSKIP("cannot make a file immutable here (needs CAP_LINUX_IMMUTABLE and a file system with the flag)");
    } else {
        QCOMPARE(::chmod(QFile::encodeName(app.store()).constData(), 0444), 0);
    }
    asNobody(true);
    QVERIFY(app.instrument.write(sequenceFrames(50, 50)));
    QTRY_VERIFY2_WITH_TIMEOUT(app.status().contains(QStringLiteral("read-only")), qPrintable(app.status()), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(test::recordStore(w)->waitingCount() == 50, 10000);

    // Writable again: by the flag cleared, or by the mode bits (as root, in
    // the same turn of the event loop).
    if (immutable) {
        QVERIFY(setImmutableFlag(app.store(), false));
    } else {
        asNobody(false);
        QCOMPARE(::chmod(QFile::encodeName(app.store()).constData(), 0666), 0);
        asNobody(true);
    }
    QVERIFY(app.instrument.write(sequenceFrames(100, 50)));
    QTRY_VERIFY2_WITH_TIMEOUT(test::recordStore(w)->waitingCount() == 0, qPrintable(app.status()), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(!app.status().contains(QStringLiteral("record(s) waiting")), qPrintable(app.status()),
                              10000);
    asNobody(false);
    QCOMPARE(sequenceMismatch(sequenceInStore(moved)), QString());
    QCOMPARE(std::int64_t(sequenceInStore(moved).size()), std::int64_t(50));
    QCOMPARE(sequenceMismatch(sequenceInStore(app.store()), 50), QString());
    QCOMPARE(std::int64_t(sequenceInStore(app.store()).size()), std::int64_t(100));
    QTRY_COMPARE(test::DataGrid1(w)->model()->rowCount(), 100);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    TestStoreFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_store_files.moc"
