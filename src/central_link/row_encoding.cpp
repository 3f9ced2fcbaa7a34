/*
 * Turns one outbox row into one line of COPY text. appendCopyLine drives the work: a converter
 * (asText, asInteger or asDouble) turns a stored value into something the column can take, or into
 * nothing with a bad flag, and the line then gets the escaped text or the NULL mark. The
 * converters keep apart a stored NULL, which is ordinary, and a value that does not fit, which is
 * counted. COPY matches fields by position, so the order of writing in appendCopyLine and the
 * names from forwardedColumns have to change together.
 */
#include "central_link/row_encoding.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <QLocale>
#include <QStringDecoder>

#include "record/record_time.h"

namespace tarnwick::central {

namespace {

// A tab parts the fields of a COPY line, a newline ends it and a backslash opens an escape. With
// the backslash doubled, a stored text of \N arrives as those two characters and not as NULL.
void appendEscaped(QByteArray& body, const QByteArray& text)
{
    for (const char c : text) {
        switch (c) {
        case '\\':
            body += "\\\\";
            break;
        case '\t':
            body += "\\t";
            break;
        case '\n':
            body += "\\n";
            break;
        case '\r':
            body += "\\r";
            break;
        default:
            body += c;
            break;
        }
    }
}

// The stored value as text, as SQLite would give it; none for NULL; an
// empty optional with bad set when no text column can hold it.
std::optional<QByteArray> asText(const QVariant& v, bool& bad)
{
    bad = false;
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return std::nullopt;
    case QMetaType::LongLong:
        return QByteArray::number(v.toLongLong());
    case QMetaType::Double:
        return QByteArray::number(v.toDouble(), 'g', 15);
    case QMetaType::QByteArray: {
        const QByteArray bytes = v.toByteArray();
        QStringDecoder utf8(QStringDecoder::Utf8);
        // The decoder converts when its result becomes a QString, so the type must stay spelled
        // out: with auto, hasError would be asked before anything was decoded.
        const QString decoded = utf8(bytes);
        if (utf8.hasError() || bytes.contains('\0')) {
            bad = true;
            return std::nullopt;
        }
        return decoded.toUtf8();
    }
    default: {
        if (v.isNull())
            return std::nullopt;
        const QByteArray text = v.toString().toUtf8();
        // PostgreSQL's text cannot hold a zero byte.
        if (text.contains('\0')) {
            bad = true;
            return std::nullopt;
        }
        return text;
    }
    }
}

std::optional<std::int64_t> asInteger(const QVariant& v, bool& bad)
{
    bad = false;
    std::optional<std::int64_t> n;
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return std::nullopt;
    case QMetaType::LongLong:
        n = v.toLongLong();
        break;
    case QMetaType::Double: {
        const double d = v.toDouble();
        // The bound keeps the cast to a 64-bit integer defined; the column's range is tested
        // further down. 3e9 passes here and is refused there.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e10)
            n = std::int64_t(d);
        break;
    }
    default: {
        if (v.isNull())
            return std::nullopt;
        bool ok = false;
        const qlonglong parsed = v.toString().trimmed().toLongLong(&ok);
        if (ok)
            n = parsed;
        break;
    }
    }
    // NULLs have returned by now, so an empty n means a value that is no whole number.
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
        bad = true;
        return std::nullopt;
    }
    return n;
}

// Integers widen and reals pass as they are, NaN and infinities included, since doubleText has
// words for them. Text is parsed after trimming and sets bad when it is no number.
std::optional<double> asDouble(const QVariant& v, bool& bad)
{
    bad = false;
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return std::nullopt;
    case QMetaType::LongLong:
        return double(v.toLongLong());
    case QMetaType::Double:
        return v.toDouble();
    default: {
        if (v.isNull())
            return std::nullopt;
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        if (ok)
            return d;
        bad = true;
        return std::nullopt;
    }
    }
}

QByteArray doubleText(double d)
{
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "Infinity" : "-Infinity";
    // The shortest text that reads back as the same double.
    return QString::number(d, 'g', QLocale::FloatingPointShortest).toLatin1();
}

// The time of reception as a timestamp, "yyyy-mm-dd hh:mm:ss"; none for a
// field that holds no time, by the same rule the export's ranges follow.
std::optional<QByteArray> timestampOf(const std::optional<ReceptionTime>& t)
{
    if (!t)
        return std::nullopt;
    // The text takes 19 characters and the terminator. snprintf returns the length it wanted, not
    // what fitted, so a longer format needs a larger buffer here.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour,
                                t->minute, t->second);
    return QByteArray(text, n);
}

// The outbox's own text, "2026-12-22T06:30:01.123Z", which timestamptz
// reads as that instant; anything else cannot be one.
bool isInstantText(const QByteArray& t)
{
    // Each d stands for one digit, every other character for itself. Only the shape is tested, not
    // whether the month or hour exists. sizeof counts the terminator, hence the minus one for 24
    // characters.
    static constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != qsizetype(sizeof kShape - 1))
        return false;
    for (qsizetype i = 0; i < t.size(); ++i) {
        const char c = t.at(i);
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i])
            return false;
    }
    return true;
}

// Read from the same parsed time as the time column, so a row has a month of
// its own exactly when it has a time.
QByteArray monthOf(const std::optional<ReceptionTime>& t)
{
    if (!t)
        return kBadTimeMonth;
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-01", t->year, t->month);
    return QByteArray(text, n);
}

} // namespace

// createIncomingTable looks each name up by exact comparison, so a blank left after a comma would
// make the column seem missing; hence the trimming.
QList<QByteArray> forwardedColumns()
{
    QList<QByteArray> names;
    for (const QByteArray& name : QByteArray(kIncomingColumns).split(','))
        names << name.trimmed();
    names << record::kRecordedAtColumn << kMonthColumn;
    return names;
}

QByteArray appendCopyLine(QByteArray& body, const QByteArray& station, const QByteArray& store, const OutboxRow& row,
                          std::uint64_t& emptied)
{
    // Shared by all the conversions below. Each one resets it, so it has to be counted or copied
    // before the next conversion runs.
    bool bad = false;
    // Puts the tab before its field, so the first field of the line is written without this
    // helper. The NULL mark bypasses the escaping, which would turn it into plain text; an empty
    // text leaves the field empty and stays distinct from NULL.
    auto field = [&body](const std::optional<QByteArray>& text) {
        body += '\t';
        if (text)
            appendEscaped(body, *text);
        else
            body += "\\N";
    };
    auto count = [&emptied](bool b) {
        if (b)
            ++emptied;
    };

    appendEscaped(body, station);
    body += '\t';
    body += store;
    body += '\t';
    body += QByteArray::number(row.seq);

    const std::optional<QByteArray> timeText = asText(row[record::FieldTime], bad);
    const bool timeTextBad = bad;
    const std::optional<ReceptionTime> time = storedReceptionTime(row[record::FieldTime]);
    const std::optional<QByteArray> stamp = timestampOf(time);
    // One stored time fills two columns, each counted by itself. A text such as "abc" goes as NULL
    // and then as "abc", adding one; bytes that are no text lose both columns and add two; a NULL
    // adds nothing.
    count(timeTextBad || (timeText && !stamp));
    field(stamp);
    count(timeTextBad);
    field(timeText);

    auto integer = [&](const QVariant& v) {
        const auto n = asInteger(v, bad);
        count(bad);
        field(n ? std::optional<QByteArray>(QByteArray::number(*n)) : std::nullopt);
    };
    integer(row[record::FieldReading0]);
    {
        const auto d = asDouble(row[record::FieldReading1], bad);
        count(bad);
        field(d ? std::optional<QByteArray>(doubleText(*d)) : std::nullopt);
    }
    integer(row[record::FieldReading2]);
    {
        const auto t = asText(row[record::FieldResult], bad);
        count(bad);
        field(t);
    }
    integer(row[record::FieldReading4]);
    {
        const auto t = asText(row.recordedAt, bad);
        const bool instant = t && isInstantText(*t);
        // A missing moment is ordinary and not counted; one in another shape, such as "2026-12-22
        // 06:30", is counted and goes as NULL.
        count(bad || (t && !instant));
        field(instant ? t : std::nullopt);
    }
    // Never NULL, unlike the time column: a row without a time still names a month, so it has a
    // partition to go to.
    const QByteArray month = monthOf(time);
    field(month);
    body += '\n';
    return month;
}

} // namespace tarnwick::central
