#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "db/sqlite_db.h"
#include "record_table.h"
#include "sequence_frames.h"
#include "store/record_store.h"

using namespace tarnwick;

namespace {

// Only committed rows are visible here, because the connection is not the store's. Rowid order
// serves as the order of writing; in a row, field 0 is the key, 1 the time, and the readings start
// at 2.
QList<QList<QVariant>> rowsFromOutside(const QString& path)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(db, QStringLiteral("SELECT * FROM data ORDER BY rowid"));
    QList<QList<QVariant>> rows;
    while (read.step()) {
        QList<QVariant> row;
        for (int c = 0; c < read.columnCount(); ++c)
            row << read.column(c);
        rows << row;
    }
    return rows;
}

// The connection is local, so it is gone before the store opens the file. The text may hold
// several statements, such as a table and its first row.
void makeFile(const QString& path, const char* sql)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
    db.exec(sql);
}

// The five values land in fields 2 to 6 of the stored row. The second is stored as a tenth of
// itself and the fourth as a verdict: 0 gives PASS and 256 gives FAIL.
Readings readings(std::int32_t r0, std::int32_t r1, std::int32_t r2, std::int32_t r3, std::int32_t r4)
{
    Readings slotValues {};
    slotValues[0] = r0;
    slotValues[1] = r1;
    slotValues[2] = r2;
    slotValues[3] = r3;
    slotValues[4] = r4;
    return slotValues;
}

// A copy of record.db alone, made by another program as an operator's file
// manager would: this process must not open the store's files itself.
QString copyOfFileAlone(const QString& path, const QString& copy)
{
    QFile::remove(copy);
    QProcess cp;
    cp.start(QStringLiteral("cp"), {path, copy});
    if (!cp.waitForFinished(10000) || cp.exitCode() != 0)
        return {};
    return copy;
}

// Another client in a read transaction, as a database browser left open keeps one.
struct Reader {
    sqlite::Db db;
    explicit Reader(const QString& path) : db(sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly))
    {
        db.exec("BEGIN");
        sqlite::Stmt read(db, QStringLiteral("SELECT count(*) FROM data"));
        read.step();
    }
};

// Reads the page of the last rows each commit appends, as the grid does on
// the store's connection: a view's reads must not hold the log back either.
void readLikeAView(RecordStore& store)
{
    QObject::connect(&store, &RecordStore::rowsAppended, &store, [&store](std::int64_t first, std::int64_t count) {
        store.fetchPage((first + count - 1) / RecordStore::kPageRows);
    });
}

} // namespace

class TestStore : public QObject {
    Q_OBJECT

private slots:
    void createsFileAndTableAndWritesTheRow()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        QCOMPARE(store.path(), dir.filePath(QStringLiteral("record.db")));
        QCOMPARE(store.table(), QStringLiteral("data"));

        const QString before = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
        store.append(readings(257, 123, 2, 0, 16));
        store.append(readings(1, 65535, 0, 256, 0));
        QCoreApplication::processEvents();
        const QString after = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));

        const auto rows = rowsFromOutside(storePath(dir.path()));
        QCOMPARE(rows.size(), 2);
        const QString time = rows[0][1].toString();
        QCOMPARE(time.size(), 14);
        QVERIFY(time >= before && time <= after);
        QCOMPARE(rows[0].mid(2), (QList<QVariant> {257, 12.3, 2, QStringLiteral("PASS"), 16}));
        QCOMPARE(rows[1].mid(2), (QList<QVariant> {1, 6553.5, 0, QStringLiteral("FAIL"), 0}));
        QCOMPARE(rows[1][0].toLongLong(), 2LL); // field 0 is the database's own

        sqlite::Stmt mode(store.connection(), QStringLiteral("PRAGMA journal_mode"));
        mode.step();
        QCOMPARE(mode.column(0).toString(), QStringLiteral("wal"));
    }

    void existingTableIsWrittenByPosition()
    {
        QTemporaryDir dir;
        makeFile(storePath(dir.path()),
                 "CREATE TABLE data (nr INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT, a INTEGER, b REAL, c INTEGER, "
                 "verdict TEXT, d INTEGER, note TEXT DEFAULT 'kept');"
                 "INSERT INTO data (t, a) VALUES ('old', 1);");
        RecordStore store;
        store.open(dir.path());
        QCOMPARE(store.rowCount(), std::int64_t(1));
        store.append(readings(7, 70, 7, 0, 7));
        QCoreApplication::processEvents();
        const auto rows = rowsFromOutside(storePath(dir.path()));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1].mid(2), (QList<QVariant> {7, 7.0, 7, QStringLiteral("PASS"), 7, QStringLiteral("kept")}));
    }

    void unusableStoresAreRefusedWithSQLitesReason_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not a database") << QByteArray(4096, 'x') << QByteArray() << false << "file is not a database";
        QTest::newRow("too few fields") << QByteArray()
                                        << QByteArray("CREATE TABLE data (id INTEGER PRIMARY KEY, t TEXT, a INTEGER)")
                                        << false << "has 3 fields";
        // This file has no table named data, so opening it as a store calls for a write, which the
        // missing permission refuses.
        QTest::newRow("read-only file") << QByteArray() << QByteArray("CREATE TABLE x (a)") << true << "readonly";
    }

    void unusableStoresAreRefusedWithSQLitesReason()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, sql);
        QFETCH(bool, readOnly);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = storePath(dir.path());
        if (!content.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        } else {
            makeFile(path, sql.constData());
        }
        if (readOnly) {
            if (geteuid() == 0)
                QSKIP("root writes to read-only files");
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
        }
        const QByteArray before = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        RecordStore store;
        try {
            store.open(dir.path());
            QFAIL("opened an unusable store");
        } catch (const StoreError& e) {
            QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
        }
        QFile after(path);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), before); // the operator's file is never rewritten
        // With no table open a frame gives no row and no error.
        store.append(readings(1, 2, 3, 4, 5));
    }

    void deleteEmptiesTheTable_data()
    {
        QTest::addColumn<int>("rows");
        QTest::newRow("empty") << 0;
        QTest::newRow("one row") << 1;
        QTest::newRow("three rows") << 3;
    }

    void deleteEmptiesTheTable()
    {
        QFETCH(int, rows);
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        for (int i = 0; i < rows; ++i)
            store.append(readings(i, 0, 0, 0, 0));
        QCoreApplication::processEvents();
        QCOMPARE(rowsFromOutside(storePath(dir.path())).size(), rows);
        store.deleteAll();
        QCOMPARE(store.rowCount(), std::int64_t(0));
        QVERIFY(rowsFromOutside(storePath(dir.path())).isEmpty());
        // Rowids start over, as they would in a new file.
        store.append(readings(9, 0, 0, 0, 0));
        QCoreApplication::processEvents();
        const auto after = rowsFromOutside(storePath(dir.path()));
        QCOMPARE(after.size(), 1);
        QCOMPARE(after[0][0].toLongLong(), 1LL);
        QCOMPARE(after[0][2].toInt(), 9);
        QCOMPARE(store.rowCount(), std::int64_t(1));
    }

    void failedDeleteLeavesTheTableAndSaysWhy()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        for (int i = 0; i < 3; ++i)
            store.append(readings(i, 0, 0, 0, 0));
        QCoreApplication::processEvents();
        sqlite::Db other = sqlite::Db::open(storePath(dir.path()), sqlite::Db::Mode::ReadWrite);
        other.exec("BEGIN IMMEDIATE");
        try {
            store.deleteAll();
            QFAIL("deleted under another program's lock");
        } catch (const StoreError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("locked")), qPrintable(e.message()));
        }
        other.exec("ROLLBACK");
        QCOMPARE(rowsFromOutside(storePath(dir.path())).size(), 3);
        QCOMPARE(store.rowCount(), std::int64_t(3));
    }

    // Rows wait while another program holds the store; the delete fails
    // under that lock, and once it goes every waiting row is written, in order.
    void failedDeleteKeepsTheRowsThatWereWaiting()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        store.setRetryInterval(10);
        for (int i = 0; i < 3; ++i)
            store.append(readings(i, 0, 0, 0, 0));
        QCoreApplication::processEvents();
        sqlite::Db other = sqlite::Db::open(storePath(dir.path()), sqlite::Db::Mode::ReadWrite);
        other.exec("BEGIN IMMEDIATE");
        for (int i = 3; i < 8; ++i)
            store.append(readings(i, 0, 0, 0, 0));
        QTRY_COMPARE(store.lastWriteError().contains(QStringLiteral("locked")), true);
        QVERIFY_THROWS_EXCEPTION(StoreError, store.deleteAll());
        other.exec("ROLLBACK");
        QTRY_COMPARE(store.pendingCount(), std::size_t(0));
        QList<int> stored;
        for (const QList<QVariant>& row : rowsFromOutside(storePath(dir.path())))
            stored << row.at(2).toInt();
        QCOMPARE(stored, (QList<int> {0, 1, 2, 3, 4, 5, 6, 7}));
        QCOMPARE(store.rowCount(), std::int64_t(8));
    }

    // Another program adds a rule that refuses to let one row go: the delete
    // fails whole, not up to that row.
    void deleteRefusedPartWayKeepsEveryRow()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        constexpr int kRows = 3000;
        for (int i = 0; i < kRows; ++i)
            store.append(readings(i, 0, 0, 0, 0));
        QCoreApplication::processEvents();
        QCOMPARE(rowsFromOutside(storePath(dir.path())).size(), kRows);
        {
            sqlite::Db other = sqlite::Db::open(storePath(dir.path()), sqlite::Db::Mode::ReadWrite);
            other.exec("CREATE TRIGGER keep_one BEFORE DELETE ON data WHEN old.reading0 = 1700 "
                       "BEGIN SELECT RAISE(ABORT, 'row 1700 stays'); END");
        }
        try {
            store.deleteAll();
            QFAIL("deleted in spite of the rule");
        } catch (const StoreError& e) {
            QVERIFY2(e.message().contains(QStringLiteral("row 1700 stays")), qPrintable(e.message()));
        }
        QCOMPARE(rowsFromOutside(storePath(dir.path())).size(), kRows);
        QCOMPARE(store.rowCount(), std::int64_t(kRows));
    }

    // Once commits pause the log is in record.db, so a copy of that file
    // alone, as an operator takes one by hand, holds every row; and so it
    // does once the store has gone, whatever the last moment was.
    void recordDbAloneHoldsEveryRowOnceTheLineIsQuiet()
    {
        QTemporaryDir dir;
        const QString path = storePath(dir.path());
        auto store = std::make_unique<RecordStore>();
        store->open(dir.path());
        readLikeAView(*store);
        for (int burst = 0; burst < 2; ++burst) {
            const auto first = std::uint32_t(burst * 300);
            store->appendRead(test::sequenceRead(first, 300));
            QTRY_COMPARE(test::storedRows(path), std::int64_t(first) + 300);
            const QString copy = dir.filePath(QStringLiteral("copy-%1.db").arg(burst));
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const QString made = copyOfFileAlone(path, copy);
                    return !made.isEmpty() && test::storedRows(made) == std::int64_t(first) + 300;
                }(),
                10000);
            QCOMPARE(test::sequenceMismatch(test::sequenceInStore(copy)), QString());
            QCOMPARE(QFileInfo(path + QStringLiteral("-wal")).size(), 0);
        }
        store->appendRead(test::sequenceRead(600, 50));
        QTRY_COMPARE(test::storedRows(path), std::int64_t(650));
        store.reset();
        const QString copy = copyOfFileAlone(path, dir.filePath(QStringLiteral("copy-end.db")));
        QVERIFY(!copy.isEmpty());
        QCOMPARE(test::storedRows(copy), std::int64_t(650));
    }

    // While another client reads, the log cannot be copied into record.db, so
    // a copy of record.db alone lacks the rows since; the store keeps trying,
    // and once the reader has gone the copy holds every row with no further
    // row to set it going.
    void recordDbAloneHoldsEveryRowOnceTheReaderHasGone()
    {
        QTemporaryDir dir;
        const QString path = storePath(dir.path());
        RecordStore store;
        store.open(dir.path());
        readLikeAView(store);
        const QString copy = dir.filePath(QStringLiteral("copy.db"));
        const auto rowsInCopy = [&] {
            const QString made = copyOfFileAlone(path, copy);
            return made.isEmpty() ? std::int64_t(-1) : test::storedRows(made);
        };
        store.appendRead(test::sequenceRead(0, 300));
        QTRY_COMPARE_WITH_TIMEOUT(rowsInCopy(), std::int64_t(300), 30000);
        {
            // It begins on a log that is all in the file, so it holds the
            // whole of what comes after back.
            Reader reader(path);
            store.appendRead(test::sequenceRead(300, 300));
            QTRY_COMPARE(test::storedRows(path), std::int64_t(600));
            // Time for the store's tries to meet the reader; on a busy
            // machine they may come later, and only the end is checked.
            QTest::qWait(3 * RecordStore::kQuietMs);
            QCOMPARE(rowsInCopy(), std::int64_t(300));
        }
        QTRY_COMPARE_WITH_TIMEOUT(rowsInCopy(), std::int64_t(600), 30000);
        QCOMPARE(test::sequenceMismatch(test::sequenceInStore(copy)), QString());
        QTRY_COMPARE(QFileInfo(path + QStringLiteral("-wal")).size(), 0);
    }

    void storeWarningNamesFileAndReason()
    {
        const QStringList lines
            = storeWarningText(QStringLiteral("/opt/t/record.db"), QStringLiteral("disk I/O error")).split(u'\n');
        QCOMPARE(lines,
                 (QStringList {QStringLiteral("The database cannot be used; check it and start the program again."),
                               QStringLiteral("/opt/t/record.db"), QStringLiteral("disk I/O error")}));
        QCOMPARE(storeWarningTitle(), QStringLiteral("警告"));
    }
};

// The grid is a widget and needs the QApplication that this macro creates. The moc file is
// included because a Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestStore)
#include "test_store.moc"
