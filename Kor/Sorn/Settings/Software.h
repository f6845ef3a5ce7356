/*
 * Holds two update switches, both optional so that a request can leave either unset.
 */
#pragma once

#include <optional>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

// Software-update preferences.
struct Software {
    std::optional<bool> updateMajor;
    std::optional<bool> updateNightly;
};

KOR_JSON_DECLARE_STRUCT(Software)

} // namespace Kor::Sorn::Settings
