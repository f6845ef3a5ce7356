/*
 * Carries an optional texture opacity, which UpdateSettings clamps before storing it.
 */
#pragma once

#include <optional>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

struct Viewer {
    std::optional<float> textureOpacity;
};

KOR_JSON_DECLARE_STRUCT(Viewer)

} // namespace Kor::Sorn::Settings
