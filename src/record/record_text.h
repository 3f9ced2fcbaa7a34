#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace tarnwick {

// A record's fields as people read them: the same text in the grid, on the
// clipboard and in a CSV export, whatever the store holds.

// A reading in tenths: fixed notation, never an exponent, one decimal at
// least (3.0, 12.3) and more only where the value has more (3.25 written by
// another program stays 3.25).
QByteArray tenthsText(double value);

// The time of reception as "yyyy-mm-dd hh:mm:ss"; a field that holds no valid
// time is shown as it is stored.
QString shownReceptionTime(const QVariant& field);

// Reading 1 as tenthsText where it is a number; any other value as stored.
QString shownTenths(const QVariant& field);

// Table field `field` (record_layout.h's numbering) as people read it: the
// time and reading 1 as above, every other field as stored.
QVariant shownField(int field, const QVariant& value);

} // namespace tarnwick
