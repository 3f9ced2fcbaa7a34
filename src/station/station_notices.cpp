#include "station/station_notices.h"

#include <algorithm>
#include <limits>

#include <QCoreApplication>

namespace tarnwick {

namespace {

// The status line's own words, translated with the rest of its texts.
struct StatusLine {
    Q_DECLARE_TR_FUNCTIONS(StatusLine)
};

} // namespace

int pluralCount(std::int64_t n) { return int(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max())); }

QString storeReplacedNotice() { return StatusLine::tr("record.db was moved or removed; a new one was started"); }

QString rescuedAtStartNotice(std::int64_t rows)
{
    return StatusLine::tr("%n record(s) saved at the last exit were added", nullptr, pluralCount(rows));
}

QString rescueRefusedNotice(const QString& path, const QString& reason)
{
    return StatusLine::tr("%1 cannot be added and is left as it is: %2").arg(path, reason);
}

QString rescueFailedNotice(const QString& reason)
{
    return StatusLine::tr("waiting records cannot be put aside in a file: %1").arg(reason);
}

QString heldOtherNotice() { return StatusLine::tr("The server held other records under this station's numbers"); }

QString rowsRefusedNotice(std::int64_t rows, const QString& reason)
{
    return StatusLine::tr("%n record(s) refused by the table and not saved (%1)", nullptr, pluralCount(rows))
        .arg(reason);
}

QString fieldRefusedNotice(const QString& field, const QString& reason)
{
    return StatusLine::tr("the table refuses field %1 (%2); rows are stored without it").arg(field, reason);
}

} // namespace tarnwick
