#include "export_command.h"

#include <optional>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include "record_export.h"

namespace tarnwick::spreadsheet {

namespace {

constexpr const char* kProgram = "tarnwick";
constexpr const char* kDatabaseFile = "record.db";

QString tr(const char* text) { return QCoreApplication::translate("ExportCommand", text); }

bool isHelp(const QString& arg)
{
    return arg == QLatin1String("--help") || arg == QLatin1String("-h") || arg == QLatin1String("-?") ||
           arg == QLatin1String("-help");
}

bool isExport(const QString& arg) { return arg == QLatin1String("--export") || arg == QLatin1String("-export"); }

std::optional<QString> exportValue(const QString& arg)
{
    for (const QLatin1String prefix : {QLatin1String("--export="), QLatin1String("-export=")}) {
        if (arg.startsWith(prefix))
            return arg.mid(prefix.size());
    }
    return std::nullopt;
}

int usageError(QTextStream& err, const QString& message)
{
    err << kProgram << ": " << message << "\n\n" << commandLineUsage();
    err.flush();
    return exitUsage;
}

} // namespace

bool isCommandLineRequest(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // Single-dash options other than these are Qt's own (-platform, -style)
        // and belong to the window.
        if (arg.startsWith(QLatin1String("--")) || isHelp(arg) || isExport(arg) || exportValue(arg))
            return true;
    }
    return false;
}

QString commandLineUsage()
{
    return tr("Usage: %1 [--export FILE | --help]\n"
              "\n"
              "Without arguments %1 opens its window: it receives the test records that\n"
              "the MX5310 instrument sends over the serial line, stores them in %2 in\n"
              "the program's folder and shows them in a grid.\n"
              "\n"
              "Options:\n"
              "  --export FILE  Write every record of %2 in the program's folder to FILE\n"
              "                 and exit without opening the window. FILE must end in\n"
              "                 .xlsx (an Excel workbook) or .csv (comma-separated text,\n"
              "                 UTF-8). An existing FILE is replaced only when the export\n"
              "                 succeeds. Exit status: 0 done, 1 the export failed,\n"
              "                 2 wrong arguments.\n"
              "  -h, --help     Show this text and exit.\n")
        .arg(QLatin1String(kProgram), QLatin1String(kDatabaseFile));
}

int runExportCommand(const QStringList& arguments, const QString& programDirectory, QTextStream& out,
                     QTextStream& err)
{
    if (!isCommandLineRequest(arguments))
        return exitStartWindow;

    bool help = false;
    std::optional<QString> file;
    QString problem;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        std::optional<QString> value;
        if (isHelp(arg)) {
            help = true;
            continue;
        }
        if (isExport(arg)) {
            // A following option is not taken for the file name.
            if (i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1String("--")))
                value = arguments[++i];
            else
                value = QString();
        } else {
            value = exportValue(arg);
        }
        if (value) {
            if (file && problem.isEmpty())
                problem = tr("give --export only once.");
            file = *value;
            continue;
        }
        if (problem.isEmpty())
            problem = arg.startsWith(QLatin1Char('-')) ? tr("unknown option %1.").arg(arg)
                                                       : tr("unexpected argument %1.").arg(arg);
    }

    if (help) {
        out << commandLineUsage();
        out.flush();
        return exitOk;
    }
    if (!problem.isEmpty())
        return usageError(err, problem);
    if (!file || file->isEmpty())
        return usageError(err, tr("--export needs the name of the file to write, ending in .xlsx or .csv."));
    if (!formatForPath(*file))
        return usageError(err, tr("cannot export to %1: the file name must end in .xlsx or .csv.")
                                   .arg(QDir::toNativeSeparators(*file)));

    const QString database = QDir(programDirectory).filePath(QLatin1String(kDatabaseFile));
    if (!QFileInfo::exists(database)) {
        err << kProgram << ": "
            << tr("there is no database %1, so there is nothing to export. The records are kept beside "
                  "the program: run the copy of the program that received them.")
                   .arg(QDir::toNativeSeparators(database))
            << "\n";
        err.flush();
        return exitExportFailed;
    }

    const ExportResult result = exportRecords(database, *file);
    if (!result.ok()) {
        err << kProgram << ": " << result.message << "\n";
        err.flush();
        return exitExportFailed;
    }
    out << result.message << "\n";
    out.flush();
    return exitOk;
}

} // namespace tarnwick::spreadsheet
