// Where the time goes: the steps of start-up and of the delete command on a
// table of a million rows, timed one by one through the store's own calls,
// and the cost of one row on the receive path split into its parts. Not a
// target of its own; it says which step to look at when a target is missed.

#include <cstdio>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QTableView>

#include "record/test_record.h"
#include "store/record_store.h"
#include "ui/datagrid.h"

#include "bench_util.h"

using namespace bench;
using namespace tarnwick;

namespace {

template <typename F> double timed(F&& f)
{
    const auto t0 = Clock::now();
    f();
    return msBetween(t0, Clock::now());
}

void step(const char* what, double ms)
{
    line(QStringLiteral("  %1 %2 ms").arg(QString::fromUtf8(what), -48).arg(ms, 8, 'f', 2));
}

} // namespace

int main(int argc, char** argv)
{
    useOffscreenUnlessSet();
    const Options options(argc, argv, {"rows", "dir", "per-row"});
    QApplication app(argc, argv);
    const auto rows = std::int64_t(options.number("rows", 1000000));
    const int perRow = int(options.number("per-row", 20000));
    const QString base = workBase(options);

    heading(QStringLiteral("breakdown: start-up and delete-all steps at %1 rows; one row's cost").arg(rows));
    line(machineLine());
    const QString source = templateStore(base, rows);
    const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-breakdown"));
    copyStore(source, tarnwick::storePath(dir));

    RecordStore store;
    DataGrid grid;
    line(QStringLiteral("start-up, as the window's start() runs it:"));
    step("RecordStore::open (pragmas, the table read)", timed([&] { store.open(dir); }));
    step("DataGrid setDataSource", timed([&] { grid.setDataSource(&store); }));
    step("HideFirstColumn", timed([&] { HideFirstColumn(grid); }));
    grid.resize(700, 400);
    grid.show();
    step("grid shown and painted", timed([&] {
             grid.scrollToBottom();
             QApplication::processEvents();
             grid.viewport()->repaint();
         }));

    line(QStringLiteral("one row on the receive path (mean of %1):").arg(perRow));
    Readings readings {};
    step("  time text (QDateTime::currentDateTime + format), µs",
         timed([&] {
             for (int i = 0; i < perRow; ++i)
                 (void)receptionTimeText(QDateTime::currentDateTime());
         }) * 1000
             / perRow);
    step("  RecordStore::append (fields, queued), µs",
         timed([&] {
             for (int i = 0; i < perRow; ++i) {
                 readings[0] = i;
                 store.append(readings);
             }
         }) * 1000
             / perRow);
    // The store commits a few thousand rows a turn at most.
    std::size_t commits = 0;
    const double commitMs = timed([&] {
        while (store.pendingCount() > 0 && store.commitPending())
            ++commits;
    });
    step("  commit of those rows, µs", commitMs * 1000 / perRow);
    line(QStringLiteral("    (in %1 transactions)").arg(commits));
    QApplication::processEvents();
    step("grid repaint at the end, pages cached", timed([&] { grid.viewport()->repaint(); }));

    const std::int64_t count = store.rowCount();
    line(QStringLiteral("delete-all of %1 rows, as RecordStore::deleteAll runs it:").arg(count));
    step("RecordStore::deleteAll: DELETE, COMMIT and one reset", timed([&] { store.deleteAll(); }));
    step("HideFirstColumn and repaint", timed([&] {
             HideFirstColumn(grid);
             grid.viewport()->repaint();
         }));
    return 0;
}
