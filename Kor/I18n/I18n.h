#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace Kor::I18n {

using Arguments = std::unordered_map<std::string, std::string>;

// "en", "fr", "de", "zh", "ja", in this order.
const std::vector<std::string>& SupportedLanguages();
bool IsSupported(const std::string& language);

// Loads the translations of the system's languages from the locales directory (one folder per
// language, one JSON file per namespace). Until it is called, every translation is the
// namespace, ".", and the key.
void Initialize(const std::string& localesDirectory);

void SetLanguage(const std::string& language);

// The text of the key in the namespace for the current language, placeholders "{{ name }}"
// filled from the arguments. A missing key throws. Safe to call from several threads.
std::string T(const std::string& nameSpace, const std::string& key, const Arguments& arguments = {});

} // namespace Kor::I18n
