/*
 * Checks two in-memory structures for paged rows, without a database. One is a cache that holds a
 * limited number of pages and drops the one used longest ago; the other maps row positions to
 * pages and remembers where each page starts.
 */
#include <QTest>

#include "store/row_cache.h"
#include "store/rowid_index.h"

using namespace tarnwick;

class TestRowCache : public QObject {
    Q_OBJECT

private:
    // A page of one row with one value, so a lookup shows which insert it came from.
    static RowPage page(int marker) { return RowPage {Row {QVariant(marker)}}; }

private slots:
    void evictsLeastRecentlyUsed()
    {
        RowCache cache(2);
        cache.insert(1, page(1));
        cache.insert(2, page(2));
        // Without this lookup page 1 would be the oldest and would go instead of 2.
        QVERIFY(cache.find(1)); // 1 is now the most recent
        cache.insert(3, page(3));
        QCOMPARE(cache.size(), std::size_t(2));
        QVERIFY(cache.find(1));
        QVERIFY(!cache.find(2));
        QCOMPARE(cache.find(3)->front().front().toInt(), 3);
    }

    void reinsertReplacesAndEraseForgets()
    {
        RowCache cache(4);
        cache.insert(7, page(1));
        cache.insert(7, page(2));
        QCOMPARE(cache.size(), std::size_t(1));
        QCOMPARE(cache.find(7)->front().front().toInt(), 2);
        cache.erase(7);
        cache.erase(8); // not held: nothing happens
        QVERIFY(!cache.find(7));
        cache.insert(1, page(1));
        cache.clear();
        QCOMPARE(cache.size(), std::size_t(0));
    }

    void indexKeepsFirstRowidOfEachPage()
    {
        // Pages are cut by position, not by rowid value: {1, 2, 5}, {9, 10, 11} and {40}.
        RowidIndex index(3);
        const std::int64_t rowids[] = {1, 2, 5, 9, 10, 11, 40};
        for (auto r : rowids)
            index.append(r);
        QCOMPARE(index.count(), std::int64_t(7));
        QCOMPARE(index.pageCount(), std::int64_t(3));
        QCOMPARE(index.pageStart(0), std::int64_t(1));
        QCOMPARE(index.pageStart(1), std::int64_t(9));
        QCOMPARE(index.pageStart(2), std::int64_t(40));
        QCOMPARE(index.rowsInPage(1), 3);
        QCOMPARE(index.rowsInPage(2), 1);
        // A page past the end has no rows.
        QCOMPARE(index.rowsInPage(3), 0);
        // Takes a position, not a rowid: 6 / 3 is page 2.
        QCOMPARE(index.pageOf(6), std::int64_t(2));
        index.clear();
        QCOMPARE(index.count(), std::int64_t(0));
        QCOMPARE(index.rowsInPage(0), 0);
    }
};

QTEST_GUILESS_MAIN(TestRowCache)
#include "test_row_cache.moc"
