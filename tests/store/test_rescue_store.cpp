// The rescue store under the record store: rows kept in a file of their own go
// into the store before any newer row, exactly once, also when an earlier
// run added part of them and ended before the file was trimmed.

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "record_table.h"
#include "store/record_store.h"
#include "store/rescue_store.h"

using namespace tarnwick;

namespace {

struct Store {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("record.db"));
    sqlite::Db db;
    Store()
    {
        db = sqlite::Db::open(path, sqlite::Db::Mode::ReadWriteCreate);
        db.exec("PRAGMA journal_mode=WAL");
        test::makeRecordTable(db);
    }
    QList<qlonglong> readings() const
    {
        sqlite::Db other = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
        sqlite::Stmt read(other, QStringLiteral("SELECT reading0 FROM data ORDER BY rowid"));
        QList<qlonglong> values;
        while (read.step())
            values << read.column(0).toLongLong();
        return values;
    }
};

// A rescue store holding rows whose reading0 runs first, first + 1, ...
RescueStore rescueOf(Store& store, int first, int count)
{
    RescueStore rescue = RescueStore::create(store.dir.path(), QString(), store.path,
                                             RescueStore::columnsOf(store.db, QStringLiteral("data")));
    rescue.append(std::size_t(count), [first](std::size_t r, std::vector<QVariant>& values) {
        values = {QVariant(), QStringLiteral("20261222101500"), first + int(r), 0.5, 2, QStringLiteral("PASS"), 4};
    });
    return rescue;
}

QList<qlonglong> run(int first, int count)
{
    QList<qlonglong> values;
    for (int i = 0; i < count; ++i)
        values << first + i;
    return values;
}

} // namespace

class TestRescueStore : public QObject {
    Q_OBJECT

private slots:
    void rowsGoInOldestFileFirstThenTheRowsWaitingInMemory();
    void rowsAnEarlierRunAddedAreNotAddedAgain();
    void aCopyOfAnAddedRescueStoreAddsNothing();
};

void TestRescueStore::rowsGoInOldestFileFirstThenTheRowsWaitingInMemory()
{
    Store store;
    RecordStore rs;
    rs.open(store.dir.path());
    RescueStore older = rescueOf(store, 0, 7000); // more than one commit takes
    RescueStore newer = rescueOf(store, 7000, 30);
    const QString olderPath = older.path();
    const QString newerPath = newer.path();
    QVERIFY(olderPath != newerPath);
    QCOMPARE(RescueStore::findIn({store.dir.path()}), (QStringList {olderPath, newerPath}));
    older.close();
    newer.close();

    // A row waiting in memory already: it is newer than both files.
    rs.append(TestRecordFields {QStringLiteral("20261222101600"), 7030, {}, {}, {}, {}});
    for (const QString& path : RescueStore::findIn({store.dir.path()}))
        rs.addRescueStore(RescueStore::open(path));
    QCOMPARE(rs.waitingCount(), std::int64_t(7031));
    QTRY_COMPARE(rs.waitingCount(), std::int64_t(0));
    QCOMPARE(store.readings(), run(0, 7031));
    QCOMPARE(rs.rowCount(), std::int64_t(7031));
    QVERIFY(!QFileInfo::exists(olderPath));
    QVERIFY(!QFileInfo::exists(newerPath));
}

// The earlier run committed the first four rows with its note of them, as
// the store keeps it (the table rescued_stores), and ended before it trimmed
// the file: those rows are skipped, the rest go in.
void TestRescueStore::rowsAnEarlierRunAddedAreNotAddedAgain()
{
    Store store;
    RescueStore rescue = rescueOf(store, 0, 10);
    const QString path = rescue.path();
    {
        sqlite::Db earlier = sqlite::Db::open(store.path, sqlite::Db::Mode::ReadWrite);
        earlier.exec("BEGIN");
        earlier.exec("INSERT INTO data (time, reading0) VALUES ('20261222101500', 0), ('20261222101500', 1), "
                     "('20261222101500', 2), ('20261222101500', 3)");
        earlier.exec("CREATE TABLE rescued_stores (uuid TEXT PRIMARY KEY, last_id INTEGER NOT NULL)");
        sqlite::Stmt note(earlier, QStringLiteral("INSERT INTO rescued_stores (uuid, last_id) VALUES (?1, 4)"));
        note.bind(1, QVariant(rescue.uuid()));
        note.step();
        note.reset();
        earlier.exec("COMMIT");
    }
    rescue.close();

    RecordStore rs;
    rs.open(store.dir.path());
    rs.addRescueStore(RescueStore::open(path));
    QTRY_COMPARE(rs.waitingCount(), std::int64_t(0));
    QCOMPARE(store.readings(), run(0, 10));
    QVERIFY(!QFileInfo::exists(path));
}

// A crash between the commit that adds a file's rows and the file's removal
// leaves the file as it was: a copy put back where it was added from is that
// file, and the store's note keeps its rows from going in again.
void TestRescueStore::aCopyOfAnAddedRescueStoreAddsNothing()
{
    Store store;
    RescueStore rescue = rescueOf(store, 0, 10);
    const QString path = rescue.path();
    rescue.close();
    const QString copy = store.dir.filePath(QStringLiteral("copy.db"));
    QVERIFY(QFile::copy(path, copy));

    RecordStore rs;
    rs.open(store.dir.path());
    rs.addRescueStore(RescueStore::open(path));
    QTRY_COMPARE(rs.waitingCount(), std::int64_t(0));
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(store.readings(), run(0, 10));

    QVERIFY(QFile::rename(copy, path));
    rs.addRescueStore(RescueStore::open(path));
    QTRY_VERIFY(!QFileInfo::exists(path));
    QCOMPARE(rs.waitingCount(), std::int64_t(0));
    QCOMPARE(store.readings(), run(0, 10));
    QCOMPARE(rs.rowCount(), std::int64_t(10));
}

QTEST_GUILESS_MAIN(TestRescueStore)
#include "test_rescue_store.moc"
