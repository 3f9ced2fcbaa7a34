#include <QApplication>
#include <QTextStream>

#include "export_command.h"
#include "language.h"
#include "quit_signals.h"
#include "tarnwick.h"

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // A script's export needs no display, so no GUI application is made for it.
    if (tarnwick::spreadsheet::isCommandLineRequest(arguments)) {
        QCoreApplication app(argc, argv);
        const tarnwick::Translators translators(tarnwick::languageFor(QCoreApplication::applicationDirPath()));
        QTextStream out(stdout);
        QTextStream err(stderr);
        return tarnwick::spreadsheet::runExportCommand(QCoreApplication::arguments(), QCoreApplication::applicationDirPath(),
                                                       out, err, &tarnwick::spreadsheet::stopExportOnQuitSignals());
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    const tarnwick::Translators translators(tarnwick::languageFor(QCoreApplication::applicationDirPath()));
    // Before the window opens its port and store: a signal from then on
    // ends the program the way closing the window does.
    tarnwick::QuitSignals quitSignals;
    bool quitting = false;
    QObject::connect(&quitSignals, &tarnwick::QuitSignals::quitRequested, &app, [&quitting] {
        quitting = true;
        QCoreApplication::exit(0);
    });
    tarnwick::Tarnwick window(QCoreApplication::applicationDirPath());
    window.Load();
    // A signal during start-up (while a warning waited, say) ended only that wait.
    if (quitting)
        return 0;
    window.show();
    return app.exec();
}
