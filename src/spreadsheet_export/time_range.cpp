/*
 * Turns the --from and --to arguments into 14-digit strings whose fixed width makes string order
 * the same as time order. parseTimeRange passes each end to parseRangeEnd, which checks it and
 * fills in the parts left out, and then compares the two results. The outcome is either a usable
 * range or an error with the range cleared, not a mix of both.
 */
#include "spreadsheet_export/time_range.h"

#include <QCoreApplication>
#include <QDate>
#include <QRegularExpression>

namespace tarnwick::spreadsheet {

namespace {

struct ExportCommand {
    Q_DECLARE_TR_FUNCTIONS(ExportCommand)
};

} // namespace

std::optional<QString> parseRangeEnd(const QString& text, RangeEnd end)
{
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:T([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?)?$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const bool to = end == RangeEnd::To;
    // An optional group that took no part in the match has no capture, so its default applies.
    // "2026-12-22T08:30" gives second 0 for From and 59 for To.
    const auto field
        = [&match](int n, int missing) { return match.hasCaptured(n) ? match.captured(n).toInt() : missing; };
    const int year = field(1, 0), month = field(2, 0), day = field(3, 0);
    const int hour = field(4, to ? 23 : 0), minute = field(5, to ? 59 : 0), second = field(6, to ? 59 : 0);
    // The pattern checks only the number of digits, so 2026-02-30 or T24:00 gets this far and is
    // refused here.
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return QStringLiteral("%1%2%3%4%5%6")
        .arg(year, 4, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(day, 2, 10, QLatin1Char('0'))
        .arg(hour, 2, 10, QLatin1Char('0'))
        .arg(minute, 2, 10, QLatin1Char('0'))
        .arg(second, 2, 10, QLatin1Char('0'));
}

ParsedRange parseTimeRange(const QString& from, const QString& to)
{
    ParsedRange parsed;
    const auto read = [&parsed](const QString& text, RangeEnd end, const char* option) {
        // After a bad --from the second call returns at once, so its error is not overwritten by
        // one about --to.
        if (text.isEmpty() || !parsed.error.isEmpty())
            return QString();
        const std::optional<QString> value = parseRangeEnd(text, end);
        if (!value)
            parsed.error = ExportCommand::tr("%1 %2 is not a date and time of the form yyyy-mm-dd, yyyy-mm-ddThh:mm or "
                                             "yyyy-mm-ddThh:mm:ss.")
                               .arg(QLatin1String(option), text);
        return value.value_or(QString());
    };
    parsed.range.from = read(from, RangeEnd::From, "--from");
    parsed.range.to = read(to, RangeEnd::To, "--to");
    // Equal ends pass, and the same day given twice runs from 20261222000000 to 20261222235959.
    if (parsed.error.isEmpty() && !parsed.range.from.isEmpty() && !parsed.range.to.isEmpty()
        && parsed.range.from > parsed.range.to)
        parsed.error = ExportCommand::tr("--from %1 lies after --to %2, so no record could be exported.").arg(from, to);
    // A good --from may already be stored when --to fails. The cleared range answers true to
    // isAll(), so callers must look at error first.
    if (!parsed.error.isEmpty())
        parsed.range = TimeRange {};
    return parsed;
}

} // namespace tarnwick::spreadsheet
