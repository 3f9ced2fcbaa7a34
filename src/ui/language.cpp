#include "ui/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "settings/settings_file.h"

namespace tarnwick {

Language chooseLanguage(const QString& setting, const QLocale& system)
{
    if (setting == QLatin1String("zh"))
        return Language::Chinese;
    if (setting == QLatin1String("en"))
        return Language::English;
    return system.language() == QLocale::Chinese ? Language::Chinese : Language::English;
}

Language languageFor(const QString& programDirectory)
{
    return chooseLanguage(SettingsFile(SettingsFile::pathIn(programDirectory)).ui().language, QLocale::system());
}

Translators::Translators(Language language)
{
    if (language != Language::Chinese) {
        // The sources' English is complete but for the forms a count
        // takes: "1 record", "2 records".
        program_ = install(QStringLiteral("tarnwick_en"), QStringLiteral(":/i18n"));
        return;
    }
    // Built into the program by the build, so it is always there.
    program_ = install(QStringLiteral("tarnwick_zh_CN"), QStringLiteral(":/i18n"));
    // Qt's own come with the system (Debian: qt6-translations-l10n); without
    // them Qt's buttons and dialogs stay English and the program still runs.
    const QString qtDirectory = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const bool base = install(QStringLiteral("qtbase_zh_CN"), qtDirectory);
    // The serial port's error texts, shown in the status line's reasons.
    install(QStringLiteral("qtserialport_zh_CN"), qtDirectory);
    qt_ = base;
}

Translators::~Translators()
{
    for (const auto& translator : installed_)
        QCoreApplication::removeTranslator(translator.get());
}

bool Translators::install(const QString& name, const QString& directory)
{
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(name, directory) || !QCoreApplication::installTranslator(translator.get()))
        return false;
    installed_.push_back(std::move(translator));
    return true;
}

} // namespace tarnwick
