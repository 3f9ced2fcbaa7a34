#pragma once

#include <optional>

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QVariant>

namespace tarnwick {

// Field FieldTime holds the local time a frame was received, as 14 digits:
// yyyymmddhhmmss on the 24-hour clock. The row writer makes the text, and
// every part that reads it (the export's ranges and cells, the forwarder's
// timestamps) asks the same question of it, here, so that a row has a time
// for all of them or for none.

// Local time as the 14 digits the row writer stores.
QString receptionTimeText(const QDateTime& localTime);

struct ReceptionTime {
    int year, month, day, hour, minute, second;
};

// The time a text names when it is one the row writer could have stored:
// exactly 14 ASCII digits of a real date (from the year 1) and time of day,
// so that writing that time back gives the same text. Nothing for any other
// text: a blank before it, 13 digits, 30 February, 24:00:00. No date is
// moved into the next month, as SQLite's date functions quietly do.
std::optional<ReceptionTime> readReceptionTime(QStringView text);
// The same of UTF-8 text, as SQLite hands it over.
std::optional<ReceptionTime> readReceptionTime(QByteArrayView text);

// The same of a stored field (as sqlite::Stmt::column gives it), by the
// text SQLite gives for it (CAST AS TEXT): a whole number counts by its
// digits, since a field declared for numbers (INTEGER, NUMERIC, DATETIME)
// turns the writer's text into one on the way in; a blob by its bytes. A
// real number's text always has a point or an exponent, and NULL has none,
// so neither holds a time.
std::optional<ReceptionTime> storedReceptionTime(const QVariant& field);

} // namespace tarnwick
