#include <QApplication>

#include "tarnwick.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    tarnwick::Tarnwick window(QCoreApplication::applicationDirPath());
    window.Load();
    window.show();
    return app.exec();
}
