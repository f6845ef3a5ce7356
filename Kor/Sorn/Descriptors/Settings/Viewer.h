#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// The client's 3D viewer.
struct Viewer {
    struct TextureOpacity : Leaf<TextureOpacity, float> {
        static constexpr float default_ = 0.5f;
        static constexpr float min = 0.0f;
        static constexpr float max = 1.0f;
    };

    TextureOpacity textureOpacity;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Viewer)

} // namespace Kor::Sorn::Descriptors::Settings
