#pragma once

#include <cstdint>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// Turntable scanning: whether it is used, how many scans a turn takes and the angle they cover.
struct Turntable {
    KOR_SETTING_IN_RANGE(Scans, std::int32_t, 8, 1, 24);
    // Degrees; the default is a full turn.
    KOR_SETTING_IN_RANGE(Sweep, std::int32_t, 360, 5, 360);
    KOR_SETTING(Use, bool, true);

    Scans scans;
    Sweep sweep;
    Use use;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Turntable)

} // namespace Kor::Sorn::Descriptors::Settings
