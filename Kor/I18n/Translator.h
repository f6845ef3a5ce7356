#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace i18n {

struct LocaleConfig {
    std::string localesDirectory;
    std::string locale = "en";
    std::vector<std::string> supportedLocales{"en"};
};

// Translates keys from JSON files laid out as <locales directory>/<locale>/<namespace>.<ext>,
// each file one JSON object of key -> text. Placeholders "{{ name }}" in a text are filled from
// the arguments. The translator takes no lock; its owner serialises calls.
class Translator {
public:
    using Arguments = std::unordered_map<std::string, std::string>;

    explicit Translator(const LocaleConfig& config);

    bool setLocalesDirectory(const std::string& directory);
    bool setSupportedLocales(const std::vector<std::string>& locales);
    bool addSupportedLocale(const std::string& locale);
    bool removeSupportedLocale(const std::string& locale);
    bool setLocale(const std::string& locale);
    bool autoDetectLocale();

    const std::string& getLocalesDirectory() const { return m_localesDirectory; }
    const std::string& getCurrentLocale() const { return m_currentLocale; }
    const std::vector<std::string>& getSupportedLocales() const { return m_supportedLocales; }

    // The namespace, ".", and the key when the locale or namespace is not loaded; the JSON
    // library's type error when the key is missing or its value is not a string.
    std::string translate(const std::string& key, const std::string& nameSpace,
                          const Arguments& arguments = {}) const;
    std::string operator()(const std::string& key, const std::string& nameSpace,
                           const Arguments& arguments = {}) const {
        return translate(key, nameSpace, arguments);
    }

private:
    bool m_loadLocalesDirectory();
    bool m_loadLocale(const std::string& locale);
    bool m_loadNamespaces(const std::string& directory, const std::string& locale);
    std::string m_replaceArgs(const std::string& text, const Arguments& arguments) const;
    void m_printError(const std::string& message) const;
    void m_printWarning(const std::string& message) const;

    std::string m_localesDirectory;
    std::string m_currentLocale;
    std::vector<std::string> m_supportedLocales;
    std::unordered_map<std::string, std::unordered_map<std::string, nlohmann::json>> m_translations;
};

} // namespace i18n
