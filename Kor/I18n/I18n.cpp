/*
 * Puts one translator, shared by the whole process, behind free functions that hold its mutex
 * during each use. Initialize loads the texts, SetLanguage picks the language, and T looks a text
 * up and turns an exception from the lookup into one raised by KOR_THROW that names the namespace
 * and key.
 */
#include "Kor/I18n/I18n.h"

#include <algorithm>
#include <mutex>

#include "Kor/Core/Exception.h"
#include "Kor/I18n/Translator.h"

namespace Kor::I18n {

namespace {

// The process-wide translator; splash screens translate on their own threads while the
// language setting may change it, so every use holds the lock.
struct Facade {
    std::mutex mutex;
    i18n::Translator translator{i18n::LocaleConfig{}};
};

Facade& TheFacade() {
    // Built on first use; C++ lets one thread initialise a local static while the others wait.
    static Facade facade;
    return facade;
}

} // namespace

const std::vector<std::string>& SupportedLanguages() {
    static const std::vector<std::string> supported{"en", "fr", "de", "zh", "ja"};
    return supported;
}

bool IsSupported(const std::string& language) {
    const auto& languages = SupportedLanguages();
    return std::find(languages.begin(), languages.end(), language) != languages.end();
}

void Initialize(const std::string& localesDirectory) {
    Facade& facade = TheFacade();
    std::lock_guard lock(facade.mutex);
    // On the first call the translator supports "en" alone, so this loads just that language.
    // Setting the supported list below clears the texts and loads the listed languages from the
    // directory stored here.
    if (!facade.translator.setLocalesDirectory(localesDirectory)) {
        KOR_THROW("Cannot to set I18n locals directory : " + localesDirectory);
    }
    if (!facade.translator.setSupportedLocales(SupportedLanguages())) {
        KOR_THROW("Cannot set I18n supported locales");
    }
}

void SetLanguage(const std::string& language) {
    if (!IsSupported(language)) {
        KOR_THROW("Cannot set I18n language to \"" + language + "\".  Language is not supported.");
    }
    Facade& facade = TheFacade();
    std::lock_guard lock(facade.mutex);
    facade.translator.setLocale(language);
}

std::string T(const std::string& nameSpace, const std::string& key, const Arguments& arguments) {
    Facade& facade = TheFacade();
    std::lock_guard lock(facade.mutex);
    try {
        return facade.translator.translate(key, nameSpace, arguments);
    } catch (...) {
        KOR_THROW("Cannot translate \"" + nameSpace + "\" : \"" + key +
                  "\".  Translation namespace or key not found.");
    }
}

} // namespace Kor::I18n
