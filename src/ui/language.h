#pragma once

#include <memory>
#include <vector>

#include <QLocale>
#include <QString>

class QTranslator;

namespace tarnwick {

enum class Language {
    English,
    Chinese
};

// The program's texts are written in English; Chinese is a shipped
// translation. The [ui] language setting ("zh" or "en") wins; any other value,
// or none, leaves the choice to the system's locale: Chinese for any Chinese
// locale, English for every other.
Language chooseLanguage(const QString& setting, const QLocale& system);

// The language for the program in programDirectory: its tarnwick.ini, else
// QLocale::system().
Language languageFor(const QString& programDirectory);

// Installs the program's translation and Qt's own (buttons, file dialog,
// command-line help) for a language while it lives, and takes them out
// again when it goes. Needs the application object. English, the language
// of the source texts, needs only the plural forms ("1 record", "2 records").
class Translators {
public:
    explicit Translators(Language language);
    ~Translators();
    Translators(const Translators&) = delete;
    Translators& operator=(const Translators&) = delete;

    // Whether the program's own translation and Qt's were found and installed.
    bool programTranslationInstalled() const { return program_; }
    bool qtTranslationInstalled() const { return qt_; }

private:
    bool install(const QString& name, const QString& directory);

    bool program_ = false;
    bool qt_ = false;
    std::vector<std::unique_ptr<QTranslator>> installed_;
};

} // namespace tarnwick
