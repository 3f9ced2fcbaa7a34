#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <QList>
#include <QString>

#include "station/station_status.h"

namespace tarnwick {

// tr() picks a plural form by an int; counts beyond it read as its largest.
int pluralCount(std::int64_t n);

// What the station says on the status line about what went wrong with the
// store and was dealt with, or what it did by itself: a few words for the
// line, the whole of it for the tooltip.
QString storeReplacedNotice();
QString rescuedAtStartNotice(std::int64_t rows);
QString rescueRefusedNotice();
QString rescueRefusedDetails(const QString& path, const QString& reason);
QString rescueFailedNotice();
QString rescueFailedDetails(const QString& reason);
QString fieldRefusedNotice(const QString& field);
QString fieldRefusedDetails(const QString& field, const QString& reason);
// Rows the table refused whole, with its latest reason.
QString rowsRefusedNotice(std::int64_t rows);
QString rowsRefusedDetails(std::int64_t rows, const QString& reason);
// Rows not stored yet: saving >= 0 at exit, else waiting on a store that
// fails (writeError, in SQLite's words, writeSummary in the program's).
QString rowsAtRiskNotice(std::int64_t waiting, std::int64_t saving, const QString& writeSummary);
QString rowsAtRiskDetails(std::int64_t waiting, std::int64_t saving, const QString& writeError);
QString serverLostRowsNotice(std::int64_t rows);
// Rows the server had lost and has been sent again.
QString serverResentNotice(std::int64_t rows);
// The server held other records under the station's key (the station's own
// went under a new identity).
QString heldOtherNotice();

// What a notice is about: its level, whether it lasts, and what a later
// event of the same kind does with it.
enum class NoticeKind {
    RowsAtRisk, // lasting
    ServerLostRows, // lasting
    ServerResent,
    StoreReplaced,
    RescueRefused,
    RescueFailed,
    FieldRefused,
    RowsRefused,
    HeldOther,
    Port,
    Settings,
    RescuedAtStart,
};

// The notices waiting for the operator, each under an identity of its own,
// in the order the line tells them: the most severe first, then the oldest.
// Acknowledging the one shown dismisses it, or, for one that tells of
// something still true, sets it aside until the others have been read.
class NoticeBoard {
public:
    // A new notice, told after those of its level already waiting.
    std::uint64_t tell(NoticeKind kind, const QString& text, const QString& details);
    // The same unless one of this kind with the same text still waits.
    void tellOnce(NoticeKind kind, const QString& text, const QString& details);
    // The waiting notice of this kind is given new words; false when none
    // waits (it was acknowledged, or never told).
    bool update(NoticeKind kind, const QString& text, const QString& details);
    // More of what a notice of this kind counts (rows refused, rows added):
    // added to the one waiting, else told anew with this many. words gives
    // the line's text and the tooltip's for a count.
    void count(NoticeKind kind, std::int64_t more,
               const std::function<std::pair<QString, QString>(std::int64_t)>& words);
    // A condition that holds: told once, under one identity while it lasts.
    void hold(NoticeKind kind, const QString& text, const QString& details);
    // Every notice of this kind goes (a condition ended, a pick made the
    // port's notices moot).
    void drop(NoticeKind kind);
    // The operator has read the notice id.
    void acknowledge(std::uint64_t id);

    QList<Notice> notices() const;
    // Where the first of notices() not set aside is; -1 with none.
    int shown() const;

private:
    struct Entry {
        NoticeKind kind;
        Notice notice;
        std::int64_t count = 0; // what count() has added to it
    };
    Entry* waitingOf(NoticeKind kind);
    std::vector<Entry> entries_; // in the order told
    std::set<std::uint64_t> aside_;
    std::uint64_t lastId_ = 0;
};

} // namespace tarnwick
