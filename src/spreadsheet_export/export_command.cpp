/*
 * Runs an export from the command line, without a window. The same option set answers whether the
 * arguments concern the command line and then drives the command, so the two answers agree. The
 * command checks its arguments in an order where later checks rely on earlier ones, and turns to
 * the settings, the database and the output only afterwards. Wrong arguments end with a message
 * and the usage text, later failures with a message alone. A signal handler shares one atomic flag
 * with the export, which is handed a pointer to it.
 */
#include "spreadsheet_export/export_command.h"

#include <csignal>
#include <optional>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include "record/record_layout.h"
#include "settings/settings_file.h"
#include "spreadsheet_export/record_export.h"
#include "spreadsheet_export/time_range.h"

namespace tarnwick::spreadsheet {

namespace {

constexpr const char* kProgram = "tarnwick";
constexpr const char* kDatabaseFile = record::kStoreFile;

// Holds no data: it lends the free functions below a tr() with a translation context of its own.
struct ExportCommand {
    Q_DECLARE_TR_FUNCTIONS(ExportCommand)
};

// The program's own options. Every other argument belongs to Qt (-platform,
// -style, -reverse and the like) and is left to the window's application.
struct Options {
    QCommandLineOption exportFile {QStringLiteral("export"), QString(), QStringLiteral("FILE")};
    QCommandLineOption from {QStringLiteral("from"), QString(), QStringLiteral("TIME")};
    QCommandLineOption to {QStringLiteral("to"), QString(), QStringLiteral("TIME")};
    QCommandLineOption help {{QStringLiteral("h"), QStringLiteral("?"), QStringLiteral("help")}};

    // Parses arguments; false when an option lacks its value or is unknown.
    bool parse(QCommandLineParser& parser, const QStringList& arguments) const
    {
        // One dash or two alike, as Qt's own options go: "-export" is no
        // cluster of one-letter options, and "-stylesheet" no "-h".
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({exportFile, from, to, help});
        // Unlike process(), parse() neither prints nor exits, so the caller words the error and
        // chooses the exit status.
        return parser.parse(arguments);
    }
};

// Returns the exit status, so that a failed check can report and leave in one statement.
int usageError(QTextStream& err, const QString& message)
{
    err << kProgram << ": " << message << "\n\n" << commandLineUsage();
    err.flush();
    return exitUsage;
}

// An unknown option as it was written, dashes included.
QString spelled(const QString& name, const QStringList& arguments)
{
    // Starts past the program's name. The parser reports an unknown name without dashes or value,
    // so each argument is cut down likewise for the comparison: "--form=a.csv" gives "--form",
    // then "form", and "--form" is returned.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString option = arguments[i].section(QLatin1Char('='), 0, 0);
        if (option.startsWith(QLatin1Char('-')) && option.mid(option.startsWith(QLatin1String("--")) ? 2 : 1) == name)
            return option;
    }
    return QStringLiteral("--") + name;
}

// Takes the name without dashes; any name but "export" gets the wording for a time.
QString missingValue(const QString& option)
{
    if (option == QLatin1String("export"))
        return ExportCommand::tr("--export needs the name of the file to write, ending in .xlsx or .csv.");
    return ExportCommand::tr(
               "--%1 needs a date, or a date and time: yyyy-mm-dd, yyyy-mm-ddThh:mm or yyyy-mm-ddThh:mm:ss.")
        .arg(option);
}

std::atomic<bool> quitSignalled {false};
// An atomic built on a lock could deadlock if the signal interrupted a thread holding that lock.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Relaxed order is enough, as the flag announces no other data that a reader would have to see
// with it.
void onQuitSignal(int) { quitSignalled.store(true, std::memory_order_relaxed); }

} // namespace

const std::atomic<bool>& stopExportOnQuitSignals()
{
    struct sigaction action { };
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // The export's reads and writes go on until it looks at the flag.
    action.sa_flags = SA_RESTART;
    // SA_RESETHAND is not set, so the handler stays installed after the first signal and a second
    // Ctrl+C does not fall back to ending the process.
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
    return quitSignalled;
}

// The result of the parse is ignored on purpose: "--export" without a file still counts as a
// request and gets its error from runExportCommand, while "-platform offscreen" alone holds no
// known name and gives false.
bool isCommandLineRequest(const QStringList& arguments)
{
    const Options options;
    QCommandLineParser parser;
    options.parse(parser, arguments);
    // Names of the program's own options, found even when a value is missing.
    return !parser.optionNames().isEmpty();
}

QString commandLineUsage()
{
    return ExportCommand::tr("Usage: %1 [--export FILE [--from TIME] [--to TIME] | --help]\n"
                             "\n"
                             "Without these options %1 opens its window: it receives the test records\n"
                             "that the MX5310 instrument sends over the serial line, stores them in %2\n"
                             "in the program's folder and shows them in a grid. Any other argument is\n"
                             "left to Qt, such as -platform or -style.\n"
                             "\n"
                             "Options:\n"
                             "  --export FILE  Write the records of %2 in the program's folder to FILE\n"
                             "                 and exit without opening the window. FILE must end in\n"
                             "                 .xlsx (an Excel workbook) or .csv (comma-separated text,\n"
                             "                 UTF-8). An existing FILE is replaced only when the export\n"
                             "                 succeeds. Exit status: 0 done, 1 the export failed,\n"
                             "                 2 wrong arguments.\n"
                             "  --from TIME    Export only the records received at TIME or later.\n"
                             "  --to TIME      Export only the records received at TIME or earlier.\n"
                             "                 TIME is yyyy-mm-dd, yyyy-mm-ddThh:mm or yyyy-mm-ddThh:mm:ss\n"
                             "                 in the time the records show. Both ends are included; a\n"
                             "                 date alone means the start of that day for --from and its\n"
                             "                 end for --to (a time without seconds: that whole minute),\n"
                             "                 so --from 2026-12-22 --to 2026-12-22 is that whole day.\n"
                             "  -h, --help     Show this text and exit.\n")
        .arg(QLatin1String(kProgram), QLatin1String(kDatabaseFile));
}

int runExportCommand(const QStringList& arguments, const QString& programDirectory, QTextStream& out, QTextStream& err,
                     const std::atomic<bool>* stop)
{
    const Options options;
    QCommandLineParser parser;
    const bool parsed = options.parse(parser, arguments);
    // Comes before any look at parsed, which is also false for a plain "-platform".
    if (parser.optionNames().isEmpty())
        return exitStartWindow;

    // Help goes before the checks, so "--help" beside a wrong option still prints the text and
    // succeeds.
    if (parser.isSet(options.help)) {
        out << commandLineUsage();
        out.flush();
        return exitOk;
    }
    // An unknown name makes the parse fail too, so it must be ruled out before the next check may
    // blame a missing value.
    if (!parser.unknownOptionNames().isEmpty())
        return usageError(
            err, ExportCommand::tr("unknown option %1.").arg(spelled(parser.unknownOptionNames().first(), arguments)));
    if (!parsed) {
        // Only an option at the end can lack its value.
        const QString last = arguments.last();
        // An option takes the next argument as its value whatever it is: "--export --from" names a
        // file "--from", while "--export a.csv --from" ends here with "from".
        return usageError(err, missingValue(last.mid(last.startsWith(QLatin1String("--")) ? 2 : 1)));
    }
    // A file name with an unquoted blank shows up here: "--export my file.csv" takes "my" and
    // leaves "file.csv" over.
    if (!parser.positionalArguments().isEmpty())
        return usageError(err, ExportCommand::tr("unexpected argument %1.").arg(parser.positionalArguments().first()));
    // value() would quietly use the last of several values.
    for (const QCommandLineOption* option : {&options.exportFile, &options.from, &options.to}) {
        if (parser.values(*option).size() > 1)
            return usageError(err, ExportCommand::tr("give --%1 only once.").arg(option->names().first()));
    }
    const QString file = parser.value(options.exportFile);
    // Help is dealt with and some known option is present, so without --export it can only be
    // --from or --to.
    if (!parser.isSet(options.exportFile))
        return usageError(
            err, ExportCommand::tr("--from and --to choose the records of an export: give --export FILE as well."));
    // "--export=" parses without error but gives an empty value.
    if (file.isEmpty())
        return usageError(err, missingValue(QStringLiteral("export")));
    if (!formatForPath(file))
        return usageError(err,
                          ExportCommand::tr("cannot export to %1: the file name must end in .xlsx or .csv.")
                              .arg(QDir::toNativeSeparators(file)));
    // value() is empty both for "--from=" and for no --from at all; isSet tells them apart, so
    // parseTimeRange gets an empty text only for an end not given.
    if (parser.isSet(options.from) && parser.value(options.from).isEmpty())
        return usageError(err, missingValue(QStringLiteral("from")));
    if (parser.isSet(options.to) && parser.value(options.to).isEmpty())
        return usageError(err, missingValue(QStringLiteral("to")));
    const ParsedRange range = parseTimeRange(parser.value(options.from), parser.value(options.to));
    if (!range.error.isEmpty())
        return usageError(err, range.error);

    // The export reads only the language from tarnwick.ini, but a line of
    // it that is not used is said wherever the program runs: a script's
    // log is where the engineer may see it first.
    const QString settingsProblem = SettingsFile(SettingsFile::pathIn(programDirectory)).readProblem();
    // Only a notice: the export goes on and its exit status is unaffected.
    if (!settingsProblem.isEmpty()) {
        err << kProgram << ": " << settingsProblem << "\n";
        err.flush();
    }

    const QString database = QDir(programDirectory).filePath(QLatin1String(kDatabaseFile));
    if (!QFileInfo::exists(database)) {
        err << kProgram << ": "
            << ExportCommand::tr("there is no database %1, so there is nothing to export. The records are kept beside "
                                 "the program: run the copy of the program that received them.")
                   .arg(QDir::toNativeSeparators(database))
            << "\n";
        err.flush();
        return exitExportFailed;
    }

    // The flag is passed on as a pointer, so a signal arriving during the export can still be
    // noticed; stop may be null.
    ExportOptions exportOptions;
    exportOptions.range = range.range;
    exportOptions.cancel = stop;
    const ExportResult result = exportRecords(database, file, exportOptions);
    if (!result.ok()) {
        err << kProgram << ": " << result.message << "\n";
        err.flush();
        return exitExportFailed;
    }
    out << result.message << "\n";
    out.flush();
    // Records left out do not fail the export: the notice goes to err and the status stays 0.
    if (result.leftOut > 0) {
        err << kProgram << ": " << leftOutNotice(result.leftOut) << "\n";
        err.flush();
    }
    return exitOk;
}

} // namespace tarnwick::spreadsheet
