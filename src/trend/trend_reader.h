#pragma once

#include <cstdint>
#include <memory>

#include <QObject>
#include <QString>
#include <QTimer>

#include "trend/latest_request.h"
#include "trend/trend_reducer.h"
#include "trend/trend_source.h"

namespace tarnwick::trend {

class TrendWorker;

// Reduces a store's rows for a trend on a thread of its own (TrendSource
// into a TrendReducer), so that the window's event loop, and with it the
// serial line, goes on while a million rows are read. Calls return at once;
// results arrive as signals on the reader's own thread.
//
// Live: the store's rowsAppended calls extend(), which reads the rows after
// the last one read and sends the grown result, at most four times a second
// however often it is called. The store's resetDone (a delete-all, a store
// opened anew) calls start() again, since rowids begin again after one.
class TrendReader : public QObject {
    Q_OBJECT
public:
    // At most this often a grown result is sent.
    static constexpr int kExtendIntervalMs = 250;
    // A large table is read in this many parts at once at most (reduceStore).
    static constexpr int kMostReadThreads = 8;

    explicit TrendReader(QObject* parent = nullptr);
    // A read under way is stopped and waited for.
    ~TrendReader() override;

    TrendReader(const TrendReader&) = delete;
    TrendReader& operator=(const TrendReader&) = delete;

    // Reads the rows of range in the store at path, for a plot `columns`
    // wide (see TrendReducer). A read under way is dropped: its result
    // never comes.
    void start(const QString& path, const TrendRange& range, int columns);
    // Rows were committed since: they are added to the last result.
    // Nothing before start().
    void extend();
    // Drops the read under way and any to come, until start().
    void stop();

signals:
    // The whole result so far: after start(), then after each extend()
    // that found rows.
    void reduced(std::shared_ptr<const tarnwick::trend::TrendResult> result);
    // The store could not be read; a later start() tries again.
    void failed(tarnwick::trend::TrendError::Kind kind, const QString& reason);

private:
    friend class TrendWorker;
    void postExtend();

    bool started_ = false;
    QTimer extendTimer_;
    bool extendPending_ = false;
    // The reads; last, so that a read under way ends before the rest goes.
    LatestRequest<TrendWorker> reads_;
};

} // namespace tarnwick::trend

Q_DECLARE_METATYPE(std::shared_ptr<const tarnwick::trend::TrendResult>)
