#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Language of the system's translated texts; the strings are the locale codes.
struct I18n {
    enum Language : std::int32_t { en, fr, de, zh, ja };

    std::optional<Language> language;
};

KOR_JSON_DECLARE_ENUM(I18n::Language)
KOR_JSON_DECLARE_STRUCT(I18n)

} // namespace Kor::Sorn::Settings
