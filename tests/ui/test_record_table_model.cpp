/*
 * Checks how a table model over a record store on disk shows the stored rows and keeps up with
 * changes, first by itself and then inside a grid. Tests write a fresh database in a temporary
 * directory, open a store on it and set the model or the grid on that store. Rows then go in
 * through the store, or a second connection alters the table, and the outcome is read back through
 * model cells and signal spies. Tests run pending events after an append before they look for the
 * row in the model; a delete-all or a reopen shows without that.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "db/sqlite_db.h"
#include "record_table.h"
#include "store/record_store.h"
#include "ui/datagrid.h"
#include "ui/record_table_model.h"

using namespace tarnwick;

namespace {

// The order of the members matters: store is destroyed before dir, so it is gone by the time the
// directory is removed.
struct BoundStore {
    QTemporaryDir dir;
    RecordStore store;

    // Fills the file through a connection of its own, in an inner scope that ends before store
    // opens the same file. Seeded values of reading0 count from 1, so model row 299 reads 300.
    explicit BoundStore(int rows)
    {
        {
            sqlite::Db db
                = sqlite::Db::open(dir.filePath(QStringLiteral("record.db")), sqlite::Db::Mode::ReadWriteCreate);
            db.exec("PRAGMA journal_mode=WAL");
            test::makeRecordTable(db);
            test::seedRecords(db, rows);
        }
        store.open(dir.path());
    }

    // Sets reading0 alone, which the tests read back from model column 2. No events run here, so
    // the caller decides how many rows are pending when the model gets to act.
    void append(int reading0) { store.append(TestRecordFields {QVariant(), reading0, {}, {}, {}, {}}); }
};

} // namespace

class TestRecordTableModel : public QObject {
    Q_OBJECT

private slots:
    // Stored by this program or another: the time reads as a time, reading 1
    // with its tenths, and what is neither is shown as stored.
    void fieldsAreShownAsPeopleReadThem_data()
    {
        QTest::addColumn<QVariant>("time");
        QTest::addColumn<QVariant>("reading1");
        QTest::addColumn<QString>("shownTime");
        QTest::addColumn<QString>("shownReading1");
        QTest::newRow("the program's own") << QVariant(QStringLiteral("20261224225412")) << QVariant(12.3)
                                           << QStringLiteral("2026-12-24 22:54:12") << QStringLiteral("12.3");
        QTest::newRow("whole tenths") << QVariant(QStringLiteral("20260101000000")) << QVariant(3.0)
                                      << QStringLiteral("2026-01-01 00:00:00") << QStringLiteral("3.0");
        // The time is a number here and must read as the same digits in text do. 3.25 keeps its
        // second decimal: one decimal is the least shown, not a rounding.
        QTest::newRow("more digits") << QVariant(qlonglong(20261224225412)) << QVariant(3.25)
                                     << QStringLiteral("2026-12-24 22:54:12") << QStringLiteral("3.25");
        QTest::newRow("an integer reading") << QVariant(QStringLiteral("20261224225412")) << QVariant(qlonglong(7))
                                            << QStringLiteral("2026-12-24 22:54:12") << QStringLiteral("7.0");
        // Fourteen digits, but 30 February is no date, so they are shown untouched.
        QTest::newRow("no valid time") << QVariant(QStringLiteral("20260230120000")) << QVariant(QStringLiteral("n/a"))
                                       << QStringLiteral("20260230120000") << QStringLiteral("n/a");
        // A null reading shows as empty text, not as 0.0.
        QTest::newRow("text") << QVariant(QStringLiteral("abc")) << QVariant() << QStringLiteral("abc") << QString();
    }
    void fieldsAreShownAsPeopleReadThem()
    {
        QFETCH(QVariant, time);
        QFETCH(QVariant, reading1);
        QFETCH(QString, shownTime);
        QFETCH(QString, shownReading1);
        QTemporaryDir dir;
        {
            sqlite::Db db
                = sqlite::Db::open(dir.filePath(QStringLiteral("record.db")), sqlite::Db::Mode::ReadWriteCreate);
            test::makeRecordTable(db);
            sqlite::Stmt insert(db, QStringLiteral("INSERT INTO data (time, reading0, reading1) VALUES (?1, 1, ?2)"));
            insert.bind(1, time);
            insert.bind(2, reading1);
            insert.step();
        }
        RecordStore store;
        store.open(dir.path());
        RecordTableModel model(&store);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.index(0, 1).data().toString(), shownTime);
        QCOMPARE(model.index(0, 3).data().toString(), shownReading1);
    }

    void showsTheTableAndInsertsAppendedRows()
    {
        BoundStore store(300);
        RecordTableModel model(&store.store);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 300);
        QCOMPARE(model.columnCount(), 7);
        QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("reading0"));
        QCOMPARE(model.index(299, 2).data().toInt(), 300);
        QCOMPARE(model.index(0, 3).data().toDouble(), 0.1);
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));

        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // Both rows are appended before events run, so they must arrive as one insertion, first
        // row 300 and last row 301, without a reset.
        store.append(1001);
        store.append(1002);
        QCoreApplication::processEvents();
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 300);
        QCOMPARE(inserted.at(0).at(2).toInt(), 301);
        QCOMPARE(reset.count(), 0);
        // The page that held the old last row was read before the append.
        QCOMPARE(model.index(301, 2).data().toInt(), 1002);
    }

    void rowsCommittedInQuickSuccessionReachTheViewTogether()
    {
        BoundStore store(0);
        RecordTableModel model(&store.store);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        store.append(1);
        QCoreApplication::processEvents();
        QCOMPARE(inserted.count(), 1); // after a quiet spell, at once
        // Events run after each append, so the joining of these three rows must come from a wait
        // in time and not from a single pass of the event loop.
        for (int i = 2; i <= 4; ++i) {
            store.append(i);
            QCoreApplication::processEvents();
        }
        QCOMPARE(store.store.rowCount(), std::int64_t(4));
        QTRY_COMPARE(model.rowCount(), 4);
        QCOMPARE(inserted.count(), 2);
        // Arguments 1 and 2 of the signal are the first and last row: indexes 1 to 3 hold the
        // values 2 to 4.
        QCOMPARE(inserted.at(1).at(1).toInt(), 1);
        QCOMPARE(inserted.at(1).at(2).toInt(), 3);
        QCOMPARE(model.index(3, 2).data().toInt(), 4);
    }

    void scanningEveryRowKeepsFewPages()
    {
        BoundStore store(20000);
        RecordTableModel model(&store.store);
        // Steps of 50 through 20000 rows make 400 reads across the whole table. The pages still
        // held afterwards must be within the limit, however long the table is.
        for (int row = 0; row < model.rowCount(); row += 50)
            QCOMPARE(model.index(row, 2).data().toInt(), row + 1);
        QVERIFY(model.cachedPages() <= RecordTableModel::kCachedPages);
    }

    // A delete-all tells the view once; a store that can no longer be read
    // shows nothing rather than stale rows.
    void deleteAllResetsOnceAndAnUnreadableStoreEmptiesTheModel()
    {
        BoundStore store(5);
        RecordTableModel model(&store.store);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        store.store.reopen();
        // How many resets a reopen takes is left open. The spy is cleared below so that they are
        // not counted with the delete's.
        QVERIFY(reset.count() >= 1);
        QCOMPARE(model.rowCount(), 5);
        reset.clear();
        // No events run between this append and the delete, so the delete meets a row the model
        // may not have announced yet. It must still end in one reset, no rows and all seven
        // columns.
        store.append(6);
        store.store.deleteAll();
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 7);

        {
            // A view now answers to the name data, and the store is expected to refuse it on
            // reopening. The rows were gone already, so it is the column count falling from 7 to 0
            // that shows the model was emptied.
            sqlite::Db other = sqlite::Db::open(store.store.path(), sqlite::Db::Mode::ReadWrite);
            other.exec("ALTER TABLE data RENAME TO old_data");
            other.exec("CREATE VIEW data AS SELECT * FROM old_data");
        }
        QVERIFY_THROWS_EXCEPTION(StoreError, store.store.reopen());
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 0);
    }

    void deleteEmptiesTheGrid_data()
    {
        QTest::addColumn<int>("rows");
        QTest::newRow("empty") << 0;
        QTest::newRow("one row") << 1;
        QTest::newRow("three rows") << 3;
    }

    // The grid shows no row after a delete, still without its first column,
    // and the next row first.
    void deleteEmptiesTheGrid()
    {
        QFETCH(int, rows);
        // The store starts empty, so the rows reach the shown grid as insertions and not with the
        // first load.
        BoundStore store(0);
        DataGrid grid;
        grid.setDataSource(&store.store);
        QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        for (int i = 0; i < rows; ++i)
            store.append(i);
        QCoreApplication::processEvents();
        QCOMPARE(grid.model()->rowCount(), rows);
        HideFirstColumn(grid);
        store.store.deleteAll();
        HideFirstColumn(grid);
        QCOMPARE(grid.model()->rowCount(), 0);
        QVERIFY(grid.isColumnHidden(0));
        // With rows in the grid before the delete, index 0 held the value 0; reading 9 there shows
        // that nothing kept from then is used.
        store.append(9);
        QCoreApplication::processEvents();
        QCOMPARE(grid.model()->index(0, 2).data().toInt(), 9);
    }

    // A delete the table refuses part-way, by another program's rule, leaves
    // the grid showing every row.
    void deleteRefusedPartWayKeepsEveryRowInTheGrid()
    {
        BoundStore store(0);
        DataGrid grid;
        grid.setDataSource(&store.store);
        QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        // The values run from 0 to 2999, so the trigger's condition meets exactly one row, at
        // index 1700, with rows on both sides of it.
        constexpr int kRows = 3000;
        for (int i = 0; i < kRows; ++i)
            store.append(i);
        QCoreApplication::processEvents();
        QCOMPARE(grid.model()->rowCount(), kRows);
        {
            sqlite::Db other = sqlite::Db::open(store.store.path(), sqlite::Db::Mode::ReadWrite);
            // ABORT undoes only the statement that met the trigger. Rows removed by earlier
            // statements of the same transaction would stay removed unless that is rolled back
            // too, so the full count below covers both.
            other.exec("CREATE TRIGGER keep_one BEFORE DELETE ON data WHEN old.reading0 = 1700 "
                       "BEGIN SELECT RAISE(ABORT, 'row 1700 stays'); END");
        }
        QVERIFY_THROWS_EXCEPTION(StoreError, store.store.deleteAll());
        QCoreApplication::processEvents();
        QCOMPARE(grid.model()->rowCount(), kRows);
        QCOMPARE(grid.model()->index(kRows - 1, 2).data().toInt(), kRows - 1);
    }

    void gridFollowsNewRowsOnlyFromTheEnd()
    {
        BoundStore store(500);
        DataGrid grid;
        // 500 rows cannot fit this height, so the scroll bar has a range. Without one its maximum
        // would be 0 and both scroll checks would pass whatever the grid did.
        grid.resize(400, 300);
        grid.setDataSource(&store.store);
        QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        grid.scrollToBottom();
        QCoreApplication::processEvents();
        // The bar stands at its end when this row comes. The row raises the maximum, so a view
        // that stayed where it was would fall short of it.
        store.append(9001);
        QCoreApplication::processEvents();
        QScrollBar* bar = grid.verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());

        bar->setValue(0);
        store.append(9002);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 0);

        HideFirstColumn(grid);
        QVERIFY(grid.isColumnHidden(0));
        QVERIFY(!grid.isColumnHidden(1));
    }
};

QTEST_MAIN(TestRecordTableModel)
#include "test_record_table_model.moc"
