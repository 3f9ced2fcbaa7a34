#include <QApplication>
#include <QTextStream>

#include "app/quit_signals.h"
#include "spreadsheet_export/export_command.h"
#include "ui/language.h"
#include "ui/tarnwick.h"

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
        return tarnwick::spreadsheet::runExportCommand(QCoreApplication::arguments(),
                                                       QCoreApplication::applicationDirPath(), out, err,
                                                       &tarnwick::spreadsheet::stopExportOnQuitSignals());
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    // The window ends the program once its last records are saved, not when it is closed.
    QApplication::setQuitOnLastWindowClosed(false);
    const tarnwick::Translators translators(tarnwick::languageFor(QCoreApplication::applicationDirPath()));
    // Before the window opens its port and store: a signal from then on
    // ends the program the way closing the window does.
    tarnwick::QuitSignals quitSignals;
    tarnwick::Tarnwick window(QCoreApplication::applicationDirPath());
    bool started = false;
    bool quitDuringStart = false;
    int exitStatus = -1;
    QObject::connect(&quitSignals, &tarnwick::QuitSignals::quitRequested, &window, [&] {
        if (started) {
            window.quit();
            return;
        }
        // Ends a warning's wait during start-up; the quit follows it.
        quitDuringStart = true;
        QCoreApplication::exit(0);
    });
    QObject::connect(&window, &tarnwick::Tarnwick::shutDownFinished, &app, [&exitStatus](int status) {
        exitStatus = status;
        QCoreApplication::exit(status);
    });
    window.start();
    started = true;
    if (quitDuringStart) {
        window.quit();
        // It may have ended at once, before there is an event loop to end.
        if (exitStatus >= 0)
            return exitStatus;
    } else {
        window.show();
    }
    return app.exec();
}
