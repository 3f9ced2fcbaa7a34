/*
 * Turns one CentralStatus into words for the window, and into a yes or no for the alarm colour.
 * serverCondition does the narrowing: it takes the state, the known cause, the counts and, for a
 * failed or refused server, the wording of the reason, and yields one condition.
 * centralStatusPhrase builds the short text from that condition, while centralStatusText works
 * mostly from the state and quotes the reason in full. The functions keep nothing between calls;
 * they share only a constant table of phrases.
 */
#include "central_link/central_status.h"

#include <array>

#include <QCoreApplication>
#include <QStringList>

namespace tarnwick::central {

namespace {

// A text marked for translation elsewhere (a table below, or the forwarder).
QString translated(const char* text) { return QCoreApplication::translate("CentralLink", text); }

// The status line's phrase for each of the server's conditions: short, in the
// program's words; the reason with libpq's own words is in the tooltip only.
// %1 is a count of seconds where the condition has one.
struct Phrase {
    ServerCondition condition;
    // English source text, translated when it is looked up; null where the table has no words for
    // the condition.
    const char* text;
};
// Built at compile time, so QT_TRANSLATE_NOOP only marks the texts for the translation tools; the
// language in use is applied by translated() at each lookup. A condition without an entry here
// would show as an empty text.
constexpr std::array kPhrases {
    Phrase {ServerCondition::Off, nullptr},
    Phrase {ServerCondition::Unusable, QT_TRANSLATE_NOOP("CentralLink", "Server not used: the setting is not usable")},
    Phrase {ServerCondition::Connecting, QT_TRANSLATE_NOOP("CentralLink", "Server: connecting")},
    Phrase {ServerCondition::Sending, QT_TRANSLATE_NOOP("CentralLink", "Server: sending")},
    Phrase {ServerCondition::CommitWaiting,
            QT_TRANSLATE_NOOP("CentralLink", "Server: commit waiting %1 s (synchronous standby missing?)")},
    Phrase {ServerCondition::UpToDate, QT_TRANSLATE_NOOP("CentralLink", "Server: up to date")},
    // With its count: told by centralStatusPhrase.
    Phrase {ServerCondition::Unconfirmed, nullptr},
    Phrase {ServerCondition::Unreachable, QT_TRANSLATE_NOOP("CentralLink", "Server unreachable (retrying)")},
    Phrase {ServerCondition::LoginRefused, QT_TRANSLATE_NOOP("CentralLink", "Server refused the login (retrying)")},
    Phrase {ServerCondition::TlsFailed, QT_TRANSLATE_NOOP("CentralLink", "Server: TLS failed (retrying)")},
    Phrase {ServerCondition::NoFreeConnection,
            QT_TRANSLATE_NOOP("CentralLink", "Server has no free connection (retrying)")},
    Phrase {ServerCondition::RowsRefused, QT_TRANSLATE_NOOP("CentralLink", "Server refused the rows (retrying)")},
    Phrase {ServerCondition::MonthWaiting,
            QT_TRANSLATE_NOOP("CentralLink", "Server: a new month waits for the readers (retrying)")},
    Phrase {ServerCondition::ReadOnly, QT_TRANSLATE_NOOP("CentralLink", "Server is a read-only standby (retrying)")},
    Phrase {ServerCondition::NoDatabase, QT_TRANSLATE_NOOP("CentralLink", "Server: database missing (retrying)")},
    Phrase {ServerCondition::NoTable, QT_TRANSLATE_NOOP("CentralLink", "Server: table missing (retrying)")},
    Phrase {ServerCondition::DiskFull, QT_TRANSLATE_NOOP("CentralLink", "Server: disk full (retrying)")},
    Phrase {ServerCondition::OldPrimary,
            QT_TRANSLATE_NOOP("CentralLink", "Server is an old primary: not written to (see README: restore)")},
    Phrase {ServerCondition::StationNotAllowed,
            QT_TRANSLATE_NOOP("CentralLink", "Server: this login may not write station %1")},
    Phrase {ServerCondition::Outage, QT_TRANSLATE_NOOP("CentralLink", "Server out of service (retrying)")},
};

// Returns the phrase with its %1 still in it; the caller fills that in. A null text and a
// condition not in the table both give an empty string.
QString phraseOf(ServerCondition condition)
{
    for (const Phrase& p : kPhrases)
        if (p.condition == condition)
            return p.text ? translated(p.text) : QString();
    return QString();
}

// libpq's and the server's words while connecting: the server's are in its
// own language, English unless its lc_messages says otherwise. Words not
// recognised leave the state's own phrase.
bool saysAny(const QString& reason, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (reason.contains(QLatin1String(w), Qt::CaseInsensitive))
            return true;
    return false;
}

// libpq gives no code for a failed connection: its words are all there is.
ServerCondition failureCondition(const QString& reason, ServerCondition otherwise)
{
    // Tested before TLS because the groups overlap: a refusal that names pg_hba.conf may also
    // mention SSL or encryption, as in "no pg_hba.conf entry for host ..., SSL off", and it is the
    // login that was turned down.
    if (saysAny(
            reason,
            {"authentication failed", "pg_hba.conf", "no password supplied", "password is required", "does not exist"}))
        return ServerCondition::LoginRefused;
    if (saysAny(reason, {"SSL", "TLS", "certificate"}))
        return ServerCondition::TlsFailed;
    if (saysAny(reason, {"too many clients", "remaining connection slots"}))
        return ServerCondition::NoFreeConnection;
    // No known words, for instance in a server message in another language: the caller's own
    // condition stands, Unreachable or RowsRefused.
    return otherwise;
}

} // namespace

ServerCondition serverCondition(const CentralStatus& status)
{
    // A cause the forwarder knows wins over the state and over any guess from the reason's words.
    // Off serves here as "not known", not as "no server".
    if (status.cause != ServerCondition::Off)
        return status.cause;
    switch (status.state) {
    case ServerState::Off:
        return ServerCondition::Off;
    case ServerState::Unusable:
        return ServerCondition::Unusable;
    case ServerState::Connecting:
        return ServerCondition::Connecting;
    case ServerState::Sending:
        // The count splits the state: with commitWaiting 0 this is Sending, with 3 it is
        // CommitWaiting and reads "Server: commit waiting 3 s ...".
        return status.commitWaiting > 0 ? ServerCondition::CommitWaiting : ServerCondition::Sending;
    case ServerState::UpToDate:
        return status.unconfirmed > 0 ? ServerCondition::Unconfirmed : ServerCondition::UpToDate;
    case ServerState::Unreachable:
        return failureCondition(status.reason, ServerCondition::Unreachable);
    case ServerState::Outage:
        return ServerCondition::Outage;
    case ServerState::Refused:
        return failureCondition(status.reason, ServerCondition::RowsRefused);
    }
    // The switch has no default, so a compiler can warn when a new state is left out; this return
    // covers a value outside the enum.
    return ServerCondition::Outage;
}

QString centralStatusText(const CentralStatus& status)
{
    QString text;
    switch (status.state) {
    case ServerState::Off:
        return QString();
    case ServerState::Unusable:
        text = QCoreApplication::translate("CentralLink", "Server not used: %1").arg(status.reason);
        // waiting is -1 while unknown, so the test is for more than zero, not for non-zero.
        if (status.waiting > 0)
            text += QLatin1String(", ")
                + QCoreApplication::translate("CentralLink", "%n record(s) waiting for a usable server setting",
                                              nullptr, int(status.waiting));
        // Returns before the counts below are added: this state has its own words for waiting
        // rows, and nothing is being sent.
        return text;
    case ServerState::Connecting:
    case ServerState::Sending:
        text = phraseOf(serverCondition(status));
        // Only the commit-waiting phrase has a %1 for the seconds. Connecting shares this branch
        // but has no place for a number, hence the test of the state as well.
        if (status.commitWaiting > 0 && status.state == ServerState::Sending)
            text = text.arg(status.commitWaiting);
        break;
    case ServerState::UpToDate:
        // A counted text needs translate() with its number to pick the plural form, which the
        // table's lookup does not pass; so this one is built here.
        text = status.unconfirmed > 0 ? QCoreApplication::translate(
                   "CentralLink", "Server: %n record(s) not confirmed by a standby (synchronous standby missing?)",
                   nullptr, int(status.unconfirmed))
                                      : phraseOf(ServerCondition::UpToDate);
        break;
    case ServerState::Unreachable:
        text = QCoreApplication::translate("CentralLink", "Server unreachable: %1 (retrying)").arg(status.reason);
        break;
    case ServerState::Outage:
        text = QCoreApplication::translate("CentralLink", "Server out of service: %1 (retrying)").arg(status.reason);
        break;
    case ServerState::Refused:
        text = QCoreApplication::translate("CentralLink", "Server refused the rows: %1 (retrying)").arg(status.reason);
        break;
    }
    // Done before the other counts are added, so the brackets hold only the state's own text.
    // Sending with lost 3 and waiting 5 gives "Server lost 3 record(s) already sent; sending them
    // again (Server: sending), 5 row(s) waiting".
    if (status.lost > 0 && status.state != ServerState::Unusable)
        text = QCoreApplication::translate("CentralLink", "Server lost %n record(s) already sent; sending them again",
                                           nullptr, int(status.lost))
            + QLatin1String(" (") + text + QLatin1Char(')');
    if (status.waiting > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink", "%n row(s) waiting", nullptr, int(status.waiting));
    if (status.emptied > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink", "%n value(s) sent empty (not valid for their column)", nullptr,
                                          int(status.emptied));
    if (status.lostDeleted > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink",
                                          "%n record(s) the server lost were deleted here and cannot be sent again",
                                          nullptr, int(status.lostDeleted));
    return text;
}

// Leaves out the reason and the lost and emptied counts. An unreachable server whose reason speaks
// of a certificate, with 12 rows waiting, gives "Server: TLS failed (retrying), 12 row(s)
// waiting".
QString centralStatusPhrase(const CentralStatus& status)
{
    const ServerCondition condition = serverCondition(status);
    if (condition == ServerCondition::Off)
        return QString();
    // Empty for Unconfirmed, whose table entry is null; the next step supplies its text.
    QString text = phraseOf(condition);
    if (condition == ServerCondition::Unconfirmed)
        text = QCoreApplication::translate(
            "CentralLink", "Server: %n record(s) not confirmed by a standby (synchronous standby missing?)", nullptr,
            int(status.unconfirmed));
    if (condition == ServerCondition::CommitWaiting)
        text = text.arg(status.commitWaiting);
    // Here %1 takes the station's name, not a number.
    if (condition == ServerCondition::StationNotAllowed)
        text = text.arg(status.station);
    if (condition == ServerCondition::Unusable) {
        if (status.waiting > 0)
            text += QLatin1String(", ")
                + QCoreApplication::translate("CentralLink", "%n record(s) waiting for a usable server setting",
                                              nullptr, int(status.waiting));
        return text;
    }
    if (status.waiting > 0)
        text += QLatin1String(", ")
            + QCoreApplication::translate("CentralLink", "%n row(s) waiting", nullptr, int(status.waiting));
    return text;
}

// The two parts are independent and either may stand alone; with neither, joining the empty list
// gives an empty string.
QString centralStatusNotice(const CentralStatus& status)
{
    QStringList parts;
    // With an unusable setting no forwarder runs, so "sending them again" would not be true. The
    // records deleted here are still told of below, as that holds in any state.
    if (status.lost > 0 && status.state != ServerState::Unusable)
        parts << QCoreApplication::translate("CentralLink", "Server lost %n record(s) already sent; sending them again",
                                             nullptr, int(status.lost));
    if (status.lostDeleted > 0)
        parts << QCoreApplication::translate("CentralLink",
                                             "%n record(s) the server lost were deleted here and cannot be sent again",
                                             nullptr, int(status.lostDeleted));
    return parts.join(QStringLiteral("; "));
}

// Only lost rows count: an unreachable or refusing server, or unconfirmed rows, raise no alarm by
// themselves.
bool centralStatusIsAlarm(const CentralStatus& status) { return status.lost > 0 || status.lostDeleted > 0; }

} // namespace tarnwick::central
