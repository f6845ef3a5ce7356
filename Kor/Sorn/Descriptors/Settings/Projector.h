#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// The projector's brightness and whether it is on.
struct Projector {
    struct Brightness : Leaf<Brightness, float> {
        static constexpr float default_ = 0.5f;
        static constexpr float min = 0.0f;
        static constexpr float max = 1.0f;
    };
    struct On : Leaf<On, bool> {
        static constexpr bool default_ = false;
    };

    Brightness brightness;
    On on;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Projector)

} // namespace Kor::Sorn::Descriptors::Settings
