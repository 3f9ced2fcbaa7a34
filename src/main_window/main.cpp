#include <QApplication>
#include <QTextStream>

#include "export_command.h"
#include "tarnwick.h"

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // A script's export needs no display, so no GUI application is made for it.
    if (tarnwick::spreadsheet::isCommandLineRequest(arguments)) {
        QCoreApplication app(argc, argv);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return tarnwick::spreadsheet::runExportCommand(QCoreApplication::arguments(), QCoreApplication::applicationDirPath(),
                                                       out, err);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    tarnwick::Tarnwick window(QCoreApplication::applicationDirPath());
    window.Load();
    window.show();
    return app.exec();
}
