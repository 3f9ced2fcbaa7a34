#pragma once

// Pieces the export's source and writers share; not part of the library's interface.

#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include "record/record_time.h"

namespace tarnwick::spreadsheet::detail {

// Every export text is translated in one context, wherever it is written.
struct RecordExport {
    Q_DECLARE_TR_FUNCTIONS(RecordExport)
};

QString shown(const QString& path);

// Why the system refused a file operation (an errno value), in the
// program's language: the few reasons an export meets on a full, read-only
// or failing disk have texts of their own; any other is the C library's.
QString systemReason(int error);

// Carries a finished operator message out of the export's steps; a
// std::exception like every other error the program throws, so a handler of
// std::exception never lets it by.
struct Failure : std::runtime_error {
    explicit Failure(const QString& text) : std::runtime_error(text.toStdString()), message(text) { }

    QString message;
};

// The shortest text that reads back as the same double; exponent form for
// very large or small values.
QByteArray shortestNumber(double value);

// Fixed-point text, never exponent form: one decimal when that is exact
// (12.3, 16.0), otherwise as many digits as the value needs to read back
// the same.
QByteArray tenthsNumber(double value);

// Bytes stored as a BLOB are shown as text when they are text; otherwise as hex.
QByteArray blobText(const QByteArray& bytes);

using TimeParts = ReceptionTime;

// The time text the row writer stores (readReceptionTime), from the year
// minYear on; nothing for any other text.
std::optional<TimeParts> parseTimeText(const QString& text, int minYear);

} // namespace tarnwick::spreadsheet::detail
