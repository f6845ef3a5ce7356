/*
 * Carries an optional theme choice; while it is unset, a settings update keeps the stored theme.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

struct Style {
    enum Theme : std::int32_t { Light, Dark };

    std::optional<Theme> theme;
};

KOR_JSON_DECLARE_ENUM(Style::Theme)
KOR_JSON_DECLARE_STRUCT(Style)

} // namespace Kor::Sorn::Settings
