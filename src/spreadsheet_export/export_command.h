#pragma once

#include <atomic>

#include <QString>
#include <QStringList>

class QTextStream;

namespace tarnwick::spreadsheet {

// Exit statuses of the command line.
enum ExportExitCode : int {
    exitOk = 0,
    exitExportFailed = 1, // no database, unwritable path, write error, stopped by a signal
    exitUsage = 2, // unknown option beside --export, missing or unusable FILE or TIME
    exitStartWindow = -1, // not a command-line request: go on and open the window
};

// True when the arguments (arguments[0] being the program, as in
// QCoreApplication::arguments()) are for the command line rather than the
// window: they hold one of the program's own options (--export, --from,
// --to, --help, -h, -?; one dash or two). Any other argument is Qt's to
// handle and starts the window. Needs no application object, so main() can
// ask before making one and a script needs no display.
bool isCommandLineRequest(const QStringList& arguments);

// "tarnwick --export FILE [--from TIME] [--to TIME]": writes the export of
// programDirectory/record.db (the records of that time range) to FILE
// (.xlsx or .csv); "tarnwick --help": the usage text on out.
// Messages go to out (success, help) and err (failures, usage after an error).
// Returns an ExportExitCode; exitStartWindow when isCommandLineRequest is
// false. The database is never created. Once stop reads true the export
// ends as a failed one: no file under FILE, an older one kept.
int runExportCommand(const QStringList& arguments, const QString& programDirectory, QTextStream& out, QTextStream& err,
                     const std::atomic<bool>* stop = nullptr);

// For main(): from now until the process ends, SIGTERM, SIGINT and SIGHUP
// (a kill, Ctrl+C, a logout), however many come, set the flag returned
// instead of ending the process, so that an export stops without leaving
// its part-written file behind.
const std::atomic<bool>& stopExportOnQuitSignals();

// The --help text.
QString commandLineUsage();

} // namespace tarnwick::spreadsheet
