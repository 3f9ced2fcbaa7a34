#pragma once

#include <QString>
#include <QStringList>

namespace tarnwick {

// The operating instructions, one entry a line.
QStringList instructionLines();
// The caption as the form keeps it: the lines joined by a single carriage
// return, no line feed and no trailing separator.
QString instructionsCaption();
// A QLabel shows a carriage return as nothing; it breaks lines at a line feed.
QString labelDisplayText(const QString& caption);

} // namespace tarnwick
