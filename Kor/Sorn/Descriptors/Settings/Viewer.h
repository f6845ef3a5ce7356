/*
 * Declares the viewer's settings group: a texture opacity between 0 and 1 that starts at 0.5.
 */
#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// The client's 3D viewer.
struct Viewer {
    KOR_SETTING_IN_RANGE(TextureOpacity, float, 0.5f, 0.0f, 1.0f);

    TextureOpacity textureOpacity;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Viewer)

} // namespace Kor::Sorn::Descriptors::Settings
