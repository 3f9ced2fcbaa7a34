/*
 * Words the station's notices and keeps the ones waiting for the operator. The free functions only
 * build translated texts; the board stores such texts with a level and a lasting flag derived from
 * the kind. Entries stay in the order told and are sorted by severity only when read. A lasting
 * notice that is acknowledged stays in entries_ and has its id put in aside_, so whatever removes
 * entries must keep the two in step.
 */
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

// The switch has no default, so a compiler that checks enum switches can point out a kind left out
// here; such a kind would be told as Information.
NoticeLevel levelOf(NoticeKind kind)
{
    switch (kind) {
    case NoticeKind::RowsAtRisk:
        return NoticeLevel::RowsAtRisk;
    case NoticeKind::ServerLostRows:
    case NoticeKind::StoreReplaced:
    case NoticeKind::RescueRefused:
    case NoticeKind::RescueFailed:
    case NoticeKind::FieldRefused:
    case NoticeKind::RowsRefused:
    case NoticeKind::ServerResent:
    case NoticeKind::HeldOther:
        return NoticeLevel::Fault;
    case NoticeKind::Port:
    case NoticeKind::Settings:
        return NoticeLevel::Warning;
    case NoticeKind::RescuedAtStart:
        break;
    }
    return NoticeLevel::Information;
}

// Decides what acknowledge() does: these kinds are set aside and leave the board only through
// drop(), the others are erased.
bool lasts(NoticeKind kind) { return kind == NoticeKind::RowsAtRisk || kind == NoticeKind::ServerLostRows; }

} // namespace

// Clamped before narrowing: with a 32-bit int, 3000000000 gives 2147483647, and -1 gives 0.
int pluralCount(std::int64_t n) { return int(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max())); }

QString storeReplacedNotice() { return StatusLine::tr("record.db moved or removed; a new one started"); }

QString rescuedAtStartNotice(std::int64_t rows)
{
    return StatusLine::tr("%n record(s) saved at the last exit were added", nullptr, pluralCount(rows));
}

QString rescueRefusedNotice() { return StatusLine::tr("a rescue file cannot be added; left as it is"); }

QString rescueRefusedDetails(const QString& path, const QString& reason)
{
    // Both places are filled in one arg() call, so a path that itself contains %2 is not filled in
    // again.
    return StatusLine::tr("%1 cannot be added and is left as it is: %2").arg(path, reason);
}

QString rescueFailedNotice() { return StatusLine::tr("waiting records cannot be put aside in a file"); }

QString rescueFailedDetails(const QString& reason)
{
    return StatusLine::tr("waiting records cannot be put aside in a file: %1").arg(reason);
}

QString rowsRefusedNotice(std::int64_t rows)
{
    return StatusLine::tr("%n record(s) refused by the table and not saved", nullptr, pluralCount(rows));
}

QString rowsRefusedDetails(std::int64_t rows, const QString& reason)
{
    return StatusLine::tr("%n record(s) refused by the table and not saved (%1)", nullptr, pluralCount(rows))
        .arg(reason);
}

QString serverResentNotice(std::int64_t rows)
{
    return StatusLine::tr("Server had lost %n record(s); they were sent again", nullptr, pluralCount(rows));
}

QString heldOtherNotice() { return StatusLine::tr("The server held other records under this station's numbers"); }

QString fieldRefusedNotice(const QString& field)
{
    return StatusLine::tr("field %1 refused by the table; stored without it").arg(field);
}

QString fieldRefusedDetails(const QString& field, const QString& reason)
{
    return StatusLine::tr("the table refuses field %1 (%2); rows are stored without it").arg(field, reason);
}

QString rowsAtRiskNotice(std::int64_t waiting, std::int64_t saving, const QString& writeSummary)
{
    // Saving wins over waiting, and 0 already counts as saving: with waiting 5 and saving 3 the
    // line says 3.
    if (saving >= 0)
        return StatusLine::tr("Saving %n record(s)…", nullptr, pluralCount(saving));
    if (writeSummary.isEmpty())
        return StatusLine::tr("%n record(s) waiting to be saved", nullptr, pluralCount(waiting));
    return StatusLine::tr("%n record(s) waiting: %1", nullptr, pluralCount(waiting)).arg(writeSummary);
}

QString rowsAtRiskDetails(std::int64_t waiting, std::int64_t saving, const QString& writeError)
{
    if (saving >= 0)
        return StatusLine::tr("Saving %n record(s)…", nullptr, pluralCount(saving))
            + (writeError.isEmpty() ? QString() : QStringLiteral(" (") + writeError + u')');
    if (writeError.isEmpty())
        return StatusLine::tr("%n record(s) waiting to be saved", nullptr, pluralCount(waiting));
    return StatusLine::tr("%n record(s) waiting to be saved: %1 (retrying)", nullptr, pluralCount(waiting))
        .arg(writeError);
}

QString serverLostRowsNotice(std::int64_t rows)
{
    return StatusLine::tr("Server lost %n record(s); sending them again", nullptr, pluralCount(rows));
}

std::uint64_t NoticeBoard::tell(NoticeKind kind, const QString& text, const QString& details)
{
    // Ids start at 1 and only rise, so they double as the order of telling. The push may move the
    // entries, which ends any pointer from waitingOf().
    entries_.push_back({kind, Notice {++lastId_, levelOf(kind), text, details, lasts(kind)}});
    return lastId_;
}

void NoticeBoard::tellOnce(NoticeKind kind, const QString& text, const QString& details)
{
    // Details are not compared: a repeat that differs only there leaves the waiting notice with
    // its earlier details.
    for (const Entry& e : entries_)
        if (e.kind == kind && e.notice.text == text)
            return;
    tell(kind, text, details);
}

NoticeBoard::Entry* NoticeBoard::waitingOf(NoticeKind kind)
{
    // Searched from the back, since tell() may have left several of one kind; the newest is the
    // one reworded.
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e)
        if (e->kind == kind)
            return &*e;
    return nullptr;
}

bool NoticeBoard::update(NoticeKind kind, const QString& text, const QString& details)
{
    Entry* e = waitingOf(kind);
    if (!e)
        return false;
    // Id and level stay, so a notice set aside remains aside under its new words.
    e->notice.text = text;
    e->notice.details = details;
    return true;
}

void NoticeBoard::count(NoticeKind kind, std::int64_t more,
                        const std::function<std::pair<QString, QString>(std::int64_t)>& words)
{
    Entry* e = waitingOf(kind);
    if (!e) {
        const auto [text, details] = words(more);
        tell(kind, text, details);
        // tell() has just appended the entry, so it is the last one. Told 3 and then 2 more, the
        // notice reads 5; had it been acknowledged in between, a new one would start at 2.
        entries_.back().count = more;
        return;
    }
    e->count += more;
    std::tie(e->notice.text, e->notice.details) = words(e->count);
}

void NoticeBoard::hold(NoticeKind kind, const QString& text, const QString& details)
{
    if (!update(kind, text, details))
        tell(kind, text, details);
}

void NoticeBoard::drop(NoticeKind kind)
{
    // Done while the ids can still be read: stale ones would swell aside_ and make acknowledge()
    // clear it too early.
    for (const Entry& e : entries_)
        if (e.kind == kind)
            aside_.erase(e.notice.id);
    std::erase_if(entries_, [kind](const Entry& e) { return e.kind == kind; });
}

void NoticeBoard::acknowledge(std::uint64_t id)
{
    const auto e = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& x) { return x.notice.id == id; });
    if (e == entries_.end())
        return;
    if (!e->notice.lasting) {
        entries_.erase(e);
        aside_.erase(id);
        return;
    }
    // Still true, so it stays; the next one is read meanwhile, and once all
    // have been, the line begins again with the most severe.
    aside_.insert(id);
    // With lasting notices 1 and 2, acknowledging 1 shows 2, and acknowledging 2 fills the set and
    // brings 1 back. A lone one stays shown.
    if (aside_.size() >= entries_.size())
        aside_.clear();
}

QList<Notice> NoticeBoard::notices() const
{
    QList<Notice> ordered;
    for (const Entry& e : entries_)
        ordered << e.notice;
    // Identities are handed out in the order told: the oldest has the least.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Notice& a, const Notice& b) {
        // A smaller level value is more severe, so the enum's order matters here.
        return a.level != b.level ? a.level < b.level : a.id < b.id;
    });
    return ordered;
}

int NoticeBoard::shown() const
{
    const QList<Notice> ordered = notices();
    for (int i = 0; i < ordered.size(); ++i)
        if (!aside_.contains(ordered.at(i).id))
            return i;
    // Everything left can be aside once the last other notice is gone; the most severe is then
    // shown.
    return ordered.isEmpty() ? -1 : 0;
}

} // namespace tarnwick
