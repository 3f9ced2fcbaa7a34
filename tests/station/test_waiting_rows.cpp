// Rows waiting to be saved are told only once they have waited longer than a
// commit takes: never on a healthy line at its rate, soon on a locked store.

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "db/sqlite_db.h"
#include "pty.h"
#include "record/readings.h"
#include "sequence_frames.h"
#include "station/waiting_rows.h"
#include "store/record_store.h"

using namespace tarnwick;

namespace {

// Rows at the line's rate, from the event loop the store commits on; the
// largest count the gauge showed, looked at after every change and tick.
struct LineFeed {
    RecordStore& store;
    WaitingRows& gauge;
    QTimer timer;
    QElapsedTimer clock;
    std::int64_t sent = 0;
    std::int64_t mostShown = 0;
    qint64 firstWaitingMs = -1; // when the store first held a row not committed
    qint64 firstShownMs = -1;
    qint64 waitingSinceMs = -1; // when the store last began to hold a row, -1 while empty
    qint64 shownAfterMs = -1; // how long that wait had lasted when a count was first shown

    LineFeed(RecordStore& s, WaitingRows& g) : store(s), gauge(g)
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] { tick(); });
        QObject::connect(&store, &RecordStore::pendingChanged, &timer, [this] { look(); });
        QObject::connect(&gauge, &WaitingRows::changed, &timer, [this] { look(); });
    }
    void start()
    {
        clock.start();
        timer.start();
    }
    void tick()
    {
        const auto due = std::int64_t(double(clock.elapsed()) / 1000.0 * test::kLineFramesPerSecond) + 1;
        for (; sent < due; ++sent)
            store.append(Readings {quint16(sent), 1, 2, 0, 4});
        look();
    }
    void look()
    {
        if (firstWaitingMs < 0 && store.waitingCount() > 0)
            firstWaitingMs = clock.elapsed();
        if (store.waitingCount() == 0)
            waitingSinceMs = -1;
        else if (waitingSinceMs < 0)
            waitingSinceMs = clock.elapsed();
        const std::int64_t shown = gauge.shown();
        if (shown > 0 && firstShownMs < 0) {
            firstShownMs = clock.elapsed();
            shownAfterMs = firstShownMs - waitingSinceMs;
        }
        mostShown = std::max(mostShown, shown);
    }
};

} // namespace

class TestWaitingRows : public QObject {
    Q_OBJECT

private slots:
    void healthyLineShowsNone()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        WaitingRows gauge(store);
        LineFeed feed(store, gauge);
        feed.start();
        // Three seconds of the line: rows wait now and then, each only until
        // the end of its turn of the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(feed.sent >= std::int64_t(3 * test::kLineFramesPerSecond), 30000);
        feed.timer.stop();
        QTRY_COMPARE(store.waitingCount(), std::int64_t(0));
        QVERIFY(feed.firstWaitingMs >= 0); // rows did wait, for a moment
        QCOMPARE(feed.mostShown, std::int64_t(0));
        QCOMPARE(store.rowCount(), feed.sent);
    }

    void lockedStoreShowsItsRowsAfterTheLimit()
    {
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        store.setRetryInterval(100);
        WaitingRows gauge(store);
        QSignalSpy changed(&gauge, &WaitingRows::changed);
        test::WriteLock lock(storePath(dir.path()));
        LineFeed feed(store, gauge);
        feed.start();
        QTRY_VERIFY_WITH_TIMEOUT(gauge.shown() > 0, 30000);
        feed.look();
        QVERIFY(feed.firstWaitingMs >= 0);
        // Not before the limit: the first row waited that long at least.
        QVERIFY2(feed.firstShownMs - feed.firstWaitingMs >= WaitingRows::kDefaultLimit.count(),
                 qPrintable(QStringLiteral("shown after %1 ms").arg(feed.firstShownMs - feed.firstWaitingMs)));
        // Told once, as it began.
        QTRY_COMPARE(changed.count(), 1);
        // Then the count follows the rows as they pile up.
        const std::int64_t first = gauge.shown();
        QTRY_VERIFY_WITH_TIMEOUT(gauge.shown() > first + 10, 30000);
        QCOMPARE(gauge.shown(), store.waitingCount());
        lock.release();
        feed.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(gauge.shown(), std::int64_t(0), 30000);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(store.rowCount(), feed.sent);
    }

    void storeLockedAfterAHealthyStretchShowsAfterItsOwnLimit()
    {
        // Thousands of short waits first: a wait that ended may leave the
        // gauge's timer due in the middle of the later, long one.
        QTemporaryDir dir;
        RecordStore store;
        store.open(dir.path());
        store.setRetryInterval(100);
        WaitingRows gauge(store);
        LineFeed feed(store, gauge);
        feed.start();
        QTRY_VERIFY_WITH_TIMEOUT(feed.sent >= std::int64_t(1.5 * test::kLineFramesPerSecond), 30000);
        QCOMPARE(feed.mostShown, std::int64_t(0));
        test::WriteLock lock(storePath(dir.path()));
        QTRY_VERIFY_WITH_TIMEOUT(gauge.shown() > 0, 30000);
        feed.look();
        QVERIFY(feed.shownAfterMs >= 0);
        // Not before that wait's own limit (the feed sees it begin a moment
        // after the gauge does, on clocks of their own: a few ms of slack).
        QVERIFY2(feed.shownAfterMs >= WaitingRows::kDefaultLimit.count() - 5,
                 qPrintable(QStringLiteral("shown after %1 ms").arg(feed.shownAfterMs)));
        lock.release();
        feed.timer.stop();
        QTRY_COMPARE_WITH_TIMEOUT(gauge.shown(), std::int64_t(0), 30000);
        QCOMPARE(store.rowCount(), feed.sent);
    }
};

QTEST_GUILESS_MAIN(TestWaitingRows)
#include "test_waiting_rows.moc"
