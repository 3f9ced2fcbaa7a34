#pragma once

// One station's store for the tests: record.db in a temporary directory,
// opened as the window opens it, and rows written through the row writer and
// the store's commit.

#include <chrono>
#include <cstdint>
#include <vector>

#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include "central_link/central_config.h"
#include "central_link/central_link.h"
#include "db/sqlite_db.h"
#include "store/record_store.h"

namespace tarnwick::test {

struct Station {
    QTemporaryDir dir;
    RecordStore store;

    Station() { store.open(dir.path()); }
    QString path() const { return storePath(dir.path()); }

    // Rows whose reading 0 is first, first + 1, ..., committed in one transaction.
    bool write(std::int32_t first, int count)
    {
        for (int i = 0; i < count; ++i) {
            Readings r {};
            r[0] = first + i;
            r[1] = 123;
            r[2] = 7;
            r[3] = i % 2;
            r[4] = 16;
            store.append(r);
        }
        if (store.commitPending())
            return true;
        qWarning("the commit failed: %s", qPrintable(store.lastWriteError()));
        return false;
    }
};

// One column of a table of record.db as seen by another connection, in rowid order.
inline std::vector<QVariant> columnOf(const QString& path, const QString& table, const QString& column)
{
    sqlite::Db db = sqlite::Db::open(path, sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(db, QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(column, table));
    std::vector<QVariant> values;
    while (read.step())
        values.push_back(read.column(0));
    return values;
}

inline std::vector<std::int64_t> numbers(const std::vector<QVariant>& values)
{
    std::vector<std::int64_t> out;
    for (const QVariant& v : values)
        out.push_back(v.toLongLong());
    return out;
}

inline std::vector<std::int64_t> range(std::int64_t first, std::int64_t count)
{
    std::vector<std::int64_t> out;
    for (std::int64_t i = 0; i < count; ++i)
        out.push_back(first + i);
    return out;
}

// Short waits so the faults pass quickly; the program's own are longer.
// reply bounds each answer and statement the test's server is given.
inline central::ForwarderOptions quickForwarder(std::chrono::milliseconds reply)
{
    using namespace std::chrono_literals;
    central::ForwarderOptions o;
    o.refusedRetry = 500ms;
    o.reconnectDelay = 200ms;
    o.replyTimeout = reply;
    o.statementTimeout = reply;
    o.batchGap = 20ms;
    o.batchRows = 1000;
    return o;
}

inline central::CentralConfig configFor(const QString& conninfo, const QString& station)
{
    central::CentralConfig c;
    c.conninfo = conninfo;
    c.station = station;
    return c;
}

} // namespace tarnwick::test
