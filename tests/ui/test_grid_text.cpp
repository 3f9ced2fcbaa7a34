/*
 * Checks two conversions: rows of cells into tab-separated text, and a grid selection into spans
 * of rows. Qt Test runs each test once per row of its _data function, and QFETCH picks the values
 * by column name, so names and types must match in both. The two tests share no state.
 */
#include <QItemSelection>
#include <QStandardItemModel>
#include <QTest>

#include "ui/grid_text.h"

using namespace tarnwick;

class TestGridText : public QObject {
    Q_OBJECT

private slots:
    void rowsAsTabSeparatedLines_data()
    {
        QTest::addColumn<QStringList>("header");
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<QString>("text");
        QTest::newRow("header only") << QStringList {"time", "result"} << QList<QStringList> {}
                                     << QStringLiteral("time\tresult\n");
        QTest::newRow("two rows")
            << QStringList {"time", "reading1", "result"}
            << QList<QStringList> {{"20261222080000", "12.3", "PASS"}, {"20261222080001", "0.5", "FAIL"}}
            << QStringLiteral("time\treading1\tresult\n20261222080000\t12.3\tPASS\n20261222080001\t0.5\tFAIL\n");
        // Two tabs for three cells: a dropped empty cell would shift x into column a.
        QTest::newRow("empty cells keep their place")
            << QStringList {"a", "b", "c"} << QList<QStringList> {{"", "x", ""}} << QStringLiteral("a\tb\tc\n\tx\t\n");
        // Such a cell is wrapped in quotes and its own quotes are doubled, so say "hi" becomes
        // "say ""hi""". A lone carriage return counts as a line break.
        QTest::newRow("a tab, a line break, a quote stay in one cell")
            << QStringList {"note"} << QList<QStringList> {{"a\tb"}, {"two\nlines"}, {"say \"hi\""}, {"\r"}}
            << QStringLiteral("note\n\"a\tb\"\n\"two\nlines\"\n\"say \"\"hi\"\"\"\n\"\r\"\n");
    }

    void rowsAsTabSeparatedLines()
    {
        QFETCH(QStringList, header);
        QFETCH(QList<QStringList>, rows);
        QFETCH(QString, text);
        QCOMPARE(tabSeparatedText(header, std::vector<QStringList>(rows.begin(), rows.end())), text);
    }

    void selectionBecomesSortedSpansOfRows_data()
    {
        QTest::addColumn<QList<QPoint>>("ranges"); // (top, bottom) of each selected range
        QTest::addColumn<QList<QPoint>>("spans");
        QTest::newRow("nothing") << QList<QPoint> {} << QList<QPoint> {};
        QTest::newRow("one row") << QList<QPoint> {{4, 4}} << QList<QPoint> {{4, 4}};
        QTest::newRow("out of order") << QList<QPoint> {{8, 9}, {1, 2}} << QList<QPoint> {{1, 2}, {8, 9}};
        // No row is shared, but 4 follows 3 directly, so the spans become one.
        QTest::newRow("touching ranges join") << QList<QPoint> {{0, 3}, {4, 6}} << QList<QPoint> {{0, 6}};
        // The nested 2 to 3 must not pull the end back from 5.
        QTest::newRow("overlapping ranges join") << QList<QPoint> {{0, 5}, {2, 3}, {5, 7}} << QList<QPoint> {{0, 7}};
    }

    void selectionBecomesSortedSpansOfRows()
    {
        QFETCH(QList<QPoint>, ranges);
        QFETCH(QList<QPoint>, spans);
        // Ranges in the data must stay within rows 0 to 19, or the index is invalid.
        QStandardItemModel model(20, 3);
        QItemSelection selection;
        // Appending keeps the ranges as given, unsorted and overlapping.
        for (const QPoint& r : ranges)
            selection.append(QItemSelectionRange(model.index(r.x(), 0), model.index(r.y(), 2)));
        const std::vector<RowSpan> got = selectedRowSpans(selection);
        // A mismatch returns here, before the loop could index past the end of spans.
        QCOMPARE(int(got.size()), int(spans.size()));
        for (std::size_t i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].first, spans[int(i)].x());
            QCOMPARE(got[i].last, spans[int(i)].y());
        }
    }
};

QTEST_MAIN(TestGridText)
#include "test_grid_text.moc"
