/*
 * Holds the loaded texts as locale, then namespace, then a JSON object, and looks keys up in them.
 * Changing the directory or the locale list goes through one chain that walks the supported
 * locales, then the files in each locale's folder, and stops at the first failure. Choosing the
 * current locale loads nothing; it only selects which loaded texts translate reads. Callers see a
 * failed load in a return value, and a failed lookup as a joined key or an exception.
 */
#include "Kor/I18n/Translator.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <locale>

namespace fs = std::filesystem;

namespace i18n {

namespace {

std::string JoinedKey(const std::string& nameSpace, const std::string& key) {
    return nameSpace + "." + key;
}

bool IsDirectory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

} // namespace

// The directory is taken as given, without the '/' that setLocalesDirectory appends, so a
// configured one must already end with it: "locales/" and "fr" are simply joined to "locales/fr".
// An empty directory loads nothing.
Translator::Translator(const LocaleConfig& config)
    : m_localesDirectory(config.localesDirectory),
      m_currentLocale(config.locale),
      m_supportedLocales(config.supportedLocales) {
    m_loadLocalesDirectory();
}

bool Translator::setLocalesDirectory(const std::string& directory) {
    m_localesDirectory = directory;
    if (m_localesDirectory.empty() || m_localesDirectory.back() != '/') {
        m_localesDirectory += '/';
    }
    // Old texts go first so that two directories never mix. A load that stops halfway is cleared
    // as well, so after false no text is loaded, although the new directory stays set.
    m_translations.clear();
    if (!m_loadLocalesDirectory()) {
        m_translations.clear();
        return false;
    }
    return true;
}

bool Translator::setSupportedLocales(const std::vector<std::string>& locales) {
    if (locales.empty()) {
        m_printError("The supported locales vector is empty.");
        return false;
    }
    // The whole list is replaced and each locale is read again. The return value speaks for the
    // list only, and the current locale stays as it was even if the new list lacks it.
    m_supportedLocales = locales;
    m_translations.clear();
    m_loadLocalesDirectory();
    return true;
}

bool Translator::addSupportedLocale(const std::string& locale) {
    if (std::find(m_supportedLocales.begin(), m_supportedLocales.end(), locale) !=
        m_supportedLocales.end()) {
        m_printError("The locale '" + locale + "' is already supported.");
        return false;
    }
    m_supportedLocales.push_back(locale);
    // Only the new locale is read; texts already loaded stay untouched.
    m_loadLocale(locale);
    return true;
}

bool Translator::removeSupportedLocale(const std::string& locale) {
    // std::remove returns the end when nothing matched, which serves as the test for an unknown
    // locale.
    const auto removed = std::remove(m_supportedLocales.begin(), m_supportedLocales.end(), locale);
    if (removed == m_supportedLocales.end()) {
        m_printError("The locale '" + locale + "' is already not supported.");
        return false;
    }
    m_supportedLocales.erase(removed, m_supportedLocales.end());
    // The current locale is not changed. If it is the one removed, translate answers with the
    // joined key until setLocale picks another.
    m_translations.erase(locale);
    return true;
}

bool Translator::setLocale(const std::string& locale) {
    if (std::find(m_supportedLocales.begin(), m_supportedLocales.end(), locale) ==
        m_supportedLocales.end()) {
        m_printError("The locale '" + locale +
                     "' is not supported. Please see the method 'setSupportedLocales'.");
        return false;
    }
    m_currentLocale = locale;
    return true;
}

bool Translator::autoDetectLocale() {
    const std::string name = std::locale("").name();
    if (name.empty()) {
        m_printError("The locale could not be auto-detected.");
        return false;
    }
    // setLocale compares whole strings, so the system's name must equal a supported locale
    // exactly.
    return setLocale(name);
}

std::string Translator::translate(const std::string& key, const std::string& nameSpace,
                                  const Arguments& arguments) const {
    const auto locale = m_translations.find(m_currentLocale);
    if (locale == m_translations.end()) {
        m_printError("The locale '" + m_currentLocale + "' is not loaded.");
        return JoinedKey(nameSpace, key);
    }
    const auto loaded = locale->second.find(nameSpace);
    if (loaded == locale->second.end()) {
        m_printError("The namespace '" + nameSpace + "' is not loaded.");
        return JoinedKey(nameSpace, key);
    }
    // A missing key fails like a null value, without adding anything to the loaded texts, so
    // that translating never changes the translator.
    const auto member = loaded->second.find(key);
    const std::string text = member == loaded->second.end()
                                 ? nlohmann::json().get<std::string>()
                                 : member->get<std::string>();
    // Without arguments the text is returned as stored, with its placeholders still in it.
    return arguments.empty() ? text : m_replaceArgs(text, arguments);
}

bool Translator::m_loadLocalesDirectory() {
    if (m_localesDirectory.empty()) {
        return false;
    }
    for (const std::string& locale : m_supportedLocales) {
        if (!m_loadLocale(locale)) {
            return false;
        }
    }
    return true;
}

bool Translator::m_loadLocale(const std::string& locale) {
    const std::string path = m_localesDirectory + locale;
    if (!IsDirectory(path)) {
        m_printError("The directory '" + path + "' does not exist or is not a directory.");
        return false;
    }
    return m_loadNamespaces(path, locale);
}

bool Translator::m_loadNamespaces(const std::string& directory, const std::string& locale) {
    // Every entry must be a readable regular file holding a JSON object; a subfolder is enough to
    // fail the locale. Files read before the failure stay loaded, and clearing them is left to the
    // caller. An empty folder succeeds but adds no entry, so translate treats that locale as not
    // loaded.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const std::string path = entry.path().string();
        std::error_code error;
        // A dangling link or a link loop is no regular file either.
        if (!fs::is_regular_file(entry.path(), error)) {
            m_printError("The file '" + path + "' is not a regular file.");
            return false;
        }
        std::ifstream stream(path);
        if (!stream.is_open()) {
            m_printError("The file '" + path + "' cannot be opened.");
            return false;
        }
        nlohmann::json content;
        try {
            stream >> content;
        } catch (...) {
            // A parse error becomes null, so the object check below rejects it together with valid
            // JSON of another type.
            content = nullptr;
        }
        if (!content.is_object()) {
            m_printError("The file '" + path + "' is not a valid JSON file.");
            return false;
        }
        const std::string fileName = entry.path().filename().string();
        // Only the last extension is cut: "menu.main.json" gives "menu.main", and a name without a
        // dot is kept whole.
        m_translations[locale][fileName.substr(0, fileName.rfind('.'))] = std::move(content);
    }
    return true;
}

// One pass over the original text from left to right: a value is never searched for further
// placeholders, and each placeholder is filled at its first occurrence only.
std::string Translator::m_replaceArgs(const std::string& text, const Arguments& arguments) const {
    static const std::string open = "{{ ";
    static const std::string close = " }}";
    std::string result;
    result.reserve(text.size());
    // Pointers to the keys identify the filled arguments; they stay valid because the map is not
    // changed here. With n = 3, "{{ n }} of {{ n }}" becomes "3 of {{ n }}".
    std::vector<const std::string*> used;
    std::size_t position = 0;
    while (position < text.size()) {
        if (text.compare(position, open.size(), open) == 0) {
            const std::size_t end = text.find(close, position + open.size());
            if (end != std::string::npos) {
                const std::string name =
                    text.substr(position + open.size(), end - position - open.size());
                const auto argument = arguments.find(name);
                if (argument != arguments.end() &&
                    std::find(used.begin(), used.end(), &argument->first) == used.end()) {
                    used.push_back(&argument->first);
                    result += argument->second;
                    position = end + close.size();
                    continue;
                }
            }
        }
        // An unknown, repeated or unclosed placeholder is copied one character at a time, so a
        // later one inside the same stretch is still found: with n = 3, "{{ a {{ n }}" becomes "{{
        // a 3".
        result += text[position];
        ++position;
    }
    return result;
}

void Translator::m_printError(const std::string&) const {}

void Translator::m_printWarning(const std::string&) const {}

} // namespace i18n
