/*
 * Runs the recordset's table model, and the grid bound to its data control, against a real SQLite
 * file in a temporary folder. The control's own connection creates and fills the table before the
 * recordset is opened on it. Rows then go in through AddNew and Update, and the model announces
 * them once events are processed, which is why the tests count signals only after processEvents()
 * or a timed wait.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "store/adodc.h"
#include "ui/datagrid.h"
#include "record_table.h"
#include "ui/recordset_model.h"
#include "db/sqlite_db.h"

using namespace tarnwick;

namespace {

// The folder is declared first and so outlives the control that has the database file open in it.
struct BoundStore {
    QTemporaryDir dir;
    Adodc adodc;

    // Order matters: the connection string names the file, Connection() gives the database to
    // fill, and only then can Refresh() open a recordset on the table, which has to exist by that
    // time.
    explicit BoundStore(int rows)
    {
        adodc.setConnectionString(dir.filePath(QStringLiteral("record.db")));
        sqlite::Db& db = adodc.Connection();
        db.exec("PRAGMA journal_mode=WAL");
        test::makeRecordTable(db);
        test::seedRecords(db, rows);
        adodc.setRecordSource(QStringLiteral("data"));
        adodc.Refresh();
    }

    // Only column 2 is set, the one the tests read back; Update() is what stores the new row.
    void append(int reading0)
    {
        Recordset* rs = adodc.Recordset();
        rs->AddNew();
        rs->Fields(2).setValue(reading0);
        rs->Update();
    }
};

} // namespace

class TestRecordsetModel : public QObject {
    Q_OBJECT

private slots:
    void showsTheTableAndInsertsAppendedRows()
    {
        BoundStore store(300);
        RecordsetModel model(store.adodc.recordsetObject());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 300);
        QCOMPARE(model.columnCount(), 7);
        QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("reading0"));
        // Reading the last row puts its page into the cache before the appends make that page
        // longer.
        QCOMPARE(model.index(299, 2).data().toInt(), 300);
        QCOMPARE(model.index(0, 3).data().toDouble(), 0.1);
        QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));

        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        store.append(1001);
        store.append(1002);
        QCoreApplication::processEvents();
        // Two appends before one round of events give one signal, for rows 300 to 301, and no
        // reset.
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
        RecordsetModel model(store.adodc.recordsetObject());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        store.append(1);
        QCoreApplication::processEvents();
        QCOMPARE(inserted.count(), 1); // after a quiet spell, at once
        // These rows follow the first too closely to be announced one by one. They are in the
        // recordset immediately and reach the model later as one insertion, rows 1 to 3.
        for (int i = 2; i <= 4; ++i) {
            store.append(i);
            QCoreApplication::processEvents();
        }
        QCOMPARE(store.adodc.Recordset()->RecordCount(), std::int64_t(4));
        QTRY_COMPARE(model.rowCount(), 4);
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(inserted.at(1).at(1).toInt(), 1);
        QCOMPARE(inserted.at(1).at(2).toInt(), 3);
        QCOMPARE(model.index(3, 2).data().toInt(), 4);
    }

    void scanningEveryRowKeepsFewPages()
    {
        BoundStore store(20000);
        RecordsetModel model(store.adodc.recordsetObject());
        // Every fiftieth row is read, from 0 to 19950, where reading0 is 19951. The page limit is
        // checked at the end, when the cache has had the most chances to grow.
        for (int row = 0; row < model.rowCount(); row += 50)
            QCOMPARE(model.index(row, 2).data().toInt(), row + 1);
        QVERIFY(model.cachedPages() <= RecordsetModel::kCachedPages);
    }

    void rereadAndCloseResetTheModel()
    {
        BoundStore store(5);
        RecordsetModel model(store.adodc.recordsetObject());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        store.adodc.Refresh();
        // At least one reset is asked for, not an exact number, because closing and opening again
        // may each cause one.
        QVERIFY(reset.count() >= 1);
        QCOMPARE(model.rowCount(), 5);
        // A closed recordset has no fields either, so the columns go along with the rows.
        store.adodc.Recordset()->Close();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 0);
    }

    void gridFollowsNewRowsOnlyFromTheEnd()
    {
        BoundStore store(500);
        DataGrid grid;
        grid.resize(400, 300);
        grid.setDataSource(&store.adodc);
        QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        grid.show();
        QVERIFY(QTest::qWaitForWindowExposed(&grid));
        grid.scrollToBottom();
        QCoreApplication::processEvents();
        store.append(9001);
        QCoreApplication::processEvents();
        QScrollBar* bar = grid.verticalScrollBar();
        // A view resting at the end follows the new row; further down, one scrolled to the top
        // must stay there.
        QCOMPARE(bar->value(), bar->maximum());

        bar->setValue(0);
        store.append(9002);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 0);

        grid.Columns(0).setVisible(false);
        QVERIFY(grid.isColumnHidden(0));
        QVERIFY(!grid.Columns(0).Visible());
    }
};

QTEST_MAIN(TestRecordsetModel)
#include "test_recordset_model.moc"
