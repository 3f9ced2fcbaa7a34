/*
 * Puts one StatusInfo into words, translated where needed, and keeps nothing between calls.
 * statusSections does the main work: it words the notice, port, counts, yield and server
 * separately, then gathers the longer details from the same data. statusText and statusDetails
 * both build on its result, so they agree with the sections for the same input. statusIsAlarm
 * looks at every waiting notice, while the section's own alarm flag concerns only the one shown.
 */
#include "ui/status_line.h"

#include <algorithm>
#include <limits>

#include <QCoreApplication>
#include <QStringList>

namespace tarnwick {

namespace {

// Gives the free functions here a tr() without a QObject. The name is the context translations are
// looked up under, so renaming it would detach them.
struct StatusLine {
    Q_DECLARE_TR_FUNCTIONS(StatusLine)
};

// An empty result means no failure, and portText tests for that. The reason is used for Other
// alone; the remaining failures have fixed texts.
QString failureText(OpenFailure failure, const QString& reason = QString())
{
    switch (failure) {
    case OpenFailure::None:
        return QString();
    case OpenFailure::NoDevice:
        return StatusLine::tr("no such device (is the adapter plugged in?)");
    case OpenFailure::PermissionDenied:
        return StatusLine::tr(
            "permission denied: join the group dialout (sudo adduser $USER dialout), then log in again");
    case OpenFailure::Busy:
        return StatusLine::tr("busy: another program is using it");
    case OpenFailure::Other:
        if (!reason.isEmpty())
            return StatusLine::tr("the device cannot be opened: %1").arg(reason);
        return StatusLine::tr("the device cannot be opened");
    }
    return QString();
}

QString portText(const StatusInfo& info, bool details)
{
    QString port = info.portName.isEmpty() ? StatusLine::tr("Port") : info.portName;
    // The device's path and description only in the details: a path by id is
    // longer than the line has room for.
    if (details && !info.device.isEmpty() && !info.portDescription.isEmpty())
        port += QStringLiteral(" (%1, %2)").arg(info.device, info.portDescription);
    else if (details && !info.device.isEmpty())
        port += QStringLiteral(" (%1)").arg(info.device);
    const QString failure = failureText(info.failure, info.failureReason);
    switch (info.port) {
    case PortState::Open:
        return StatusLine::tr("%1 open").arg(port);
    case PortState::Closed:
        // Both values go in with one arg call, so a percent sign and digit inside the port's text
        // is not taken for the failure's place.
        return failure.isEmpty() ? StatusLine::tr("%1 not open").arg(port)
                                 : StatusLine::tr("%1 not open: %2").arg(port, failure);
    case PortState::Lost:
        return StatusLine::tr("%1 lost, waiting for the device to come back").arg(port);
    // Still waiting with no failure recorded, the text gives the missing device as the reason.
    case PortState::Awaiting:
        return StatusLine::tr("%1 not open: %2")
                   .arg(port, failure.isEmpty() ? failureText(OpenFailure::NoDevice) : failure)
            + QStringLiteral("; ") + StatusLine::tr("waiting for the device, it opens as soon as it is connected");
    }
    return port;
}

// The notice shown, with how many wait where there are more: "2 of 3: ...".
QString shownNoticeText(const StatusInfo& info)
{
    // The index counts from zero. One outside the list, negative included, gives an empty text,
    // which statusSections takes as no notice.
    if (info.shownNotice < 0 || info.shownNotice >= info.notices.size())
        return QString();
    const QString& text = info.notices.at(info.shownNotice).text;
    if (info.notices.size() == 1)
        return text;
    // The second string is a note for translators and is not displayed. Index 1 of three notices
    // reads "2 of 3: ...". The notice goes in last, so a "%1" within it stays as it is.
    return StatusLine::tr("%1 of %2: %3", "the notice shown, how many notices wait, the notice")
        .arg(info.shownNotice + 1)
        .arg(info.notices.size())
        .arg(text);
}

} // namespace

StatusSections statusSections(const StatusInfo& info)
{
    StatusSections s;
    s.notice = shownNoticeText(info);
    if (!s.notice.isEmpty()) {
        // A text that is not empty proves the index lies within the list, so at() needs no check
        // of its own.
        const Notice& shown = info.notices.at(info.shownNotice);
        s.noticeId = shown.id;
        s.noticeIsAlarm = shown.level != NoticeLevel::Information;
        // Read, a notice of something still true only steps aside: with no
        // other to show, there is nothing to acknowledge.
        s.noticeAcknowledgeable = !shown.lasting || info.notices.size() > 1;
    }
    s.port = portText(info, false);
    // A negative count stands for a database that is not open; an open, empty one reads "records:
    // 0".
    s.records = info.rows >= 0 ? StatusLine::tr("records: %1").arg(info.rows) : StatusLine::tr("database not open");
    s.frames = StatusLine::tr("frames received: %1").arg(info.accepted);
    if (info.discardedBytes > 0)
        s.discarded = StatusLine::tr("bytes of broken frames discarded: %1").arg(info.discardedBytes);
    s.yield = yieldText(info.passed, info.failed);
    s.server = info.central;

    QStringList details;
    // Every waiting notice adds its details here, not just the one shown on the line.
    for (const Notice& notice : info.notices)
        details << notice.details;
    details << portText(info, true) << s.records << s.frames;
    if (!s.discarded.isEmpty())
        details << s.discarded;
    if (!s.yield.isEmpty())
        details << s.yield;
    // The short phrase stands in only when there are no details, so the server is not described
    // twice.
    if (!info.centralDetails.isEmpty())
        details << info.centralDetails;
    else if (!info.central.isEmpty())
        details << info.central;
    s.details = details.join(u'\n');
    return s;
}

QString statusText(const StatusInfo& info)
{
    const StatusSections s = statusSections(info);
    QStringList parts;
    // Empty sections are left out, so no two separators meet.
    for (const QString* part : {&s.notice, &s.port, &s.records, &s.frames, &s.discarded, &s.yield, &s.server})
        if (!part->isEmpty())
            parts << *part;
    return parts.join(kStatusSeparator);
}

QString statusDetails(const StatusInfo& info) { return statusSections(info).details; }

QString yieldText(std::int64_t passed, std::int64_t failed)
{
    // One negative count is enough to mean not counted.
    if (passed < 0 || failed < 0)
        return QString();
    QString text = QStringLiteral("PASS %1  FAIL %2").arg(passed).arg(failed);
    // Guards the division: before any result the text is "PASS 0  FAIL 0" with no yield. With 2
    // passed and 1 failed, 200 / 3 gives 66.7.
    if (passed + failed > 0)
        text += QStringLiteral("  ")
            + StatusLine::tr("yield %1 %").arg(100.0 * double(passed) / double(passed + failed), 0, 'f', 1);
    return text;
}

bool statusIsAlarm(const StatusInfo& info)
{
    return std::any_of(info.notices.begin(), info.notices.end(),
                       [](const Notice& n) { return n.level != NoticeLevel::Information; });
}

} // namespace tarnwick
