/*
 * Converts between the comma-separated settings text and its four values. Parsing checks the parts
 * from left to right and throws at the first bad one, so a returned value has passed every check.
 * Case and blanks around parts are not kept: " 19200,E,8,1" is written back as "19200,e,8,1".
 */
#include "serial/line_settings.h"

#include <algorithm>

#include <QStringList>

#include "common/control_error.h"

namespace tarnwick {

namespace {

[[noreturn]] void reject(const QString& text, const QString& why)
{
    // Both values go into one arg call, so a "%2" inside the rejected text is not taken for a
    // placeholder.
    throw ControlError(QStringLiteral("Invalid line settings \"%1\": %2").arg(text, why));
}

} // namespace

LineSettings LineSettings::parse(const QString& text)
{
    // Empty parts are kept: "9600,,8,1" still has four and is rejected for its parity.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        reject(text, QStringLiteral("expected baud,parity,data bits,stop bits"));

    LineSettings s;

    const QString baud = parts[0].trimmed();
    bool ok = false;
    // Digits only: toInt would also take a sign or surrounding blanks.
    const bool digitsOnly
        = !baud.isEmpty() && std::all_of(baud.begin(), baud.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    // ok stays false when toInt is skipped or the number overflows an int, as 3000000000 does; "0"
    // converts but fails the range test.
    s.baudRate = digitsOnly ? baud.toInt(&ok) : 0;
    if (!ok || s.baudRate <= 0)
        reject(text, QStringLiteral("baud rate \"%1\" is not a positive number").arg(parts[0]));

    const QString parity = parts[1].trimmed().toLower();
    // The length test comes first because contains() would also accept "ne" or an empty text.
    if (parity.size() != 1 || !QStringLiteral("neoms").contains(parity))
        reject(text, QStringLiteral("parity \"%1\" is not one of n, e, o, m, s").arg(parts[1]));
    // The enumerators' values are these letters, so the checked character converts directly.
    s.parity = static_cast<Parity>(parity.at(0).toLatin1());

    const QString data = parts[2].trimmed();
    if (data.size() != 1 || data.at(0) < u'5' || data.at(0) > u'8')
        reject(text, QStringLiteral("data bits \"%1\" are not 5 to 8").arg(parts[2]));
    s.dataBits = data.at(0).unicode() - u'0';

    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        s.stopBits = StopBits::One;
    else if (stop == QLatin1String("1.5"))
        s.stopBits = StopBits::OneAndHalf;
    else if (stop == QLatin1String("2"))
        s.stopBits = StopBits::Two;
    else
        reject(text, QStringLiteral("stop bits \"%1\" are not 1, 1.5 or 2").arg(parts[3]));

    return s;
}

QString LineSettings::toString() const
{
    const char* stop = stopBits == StopBits::One ? "1" : stopBits == StopBits::Two ? "2" : "1.5";
    return QStringLiteral("%1,%2,%3,%4")
        .arg(baudRate)
        .arg(QChar(static_cast<char>(parity)))
        .arg(dataBits)
        .arg(QLatin1String(stop));
}

} // namespace tarnwick
