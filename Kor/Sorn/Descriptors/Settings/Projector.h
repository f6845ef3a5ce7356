#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// The projector's brightness and whether it is on.
struct Projector {
    KOR_SETTING_IN_RANGE(Brightness, float, 0.5f, 0.0f, 1.0f);
    KOR_SETTING(On, bool, false);

    Brightness brightness;
    On on;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Projector)

} // namespace Kor::Sorn::Descriptors::Settings
