#pragma once

#include <cstdint>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// Turntable scanning: whether it is used, how many scans a turn takes and the angle they cover.
struct Turntable {
    struct Scans : Leaf<Scans, std::int32_t> {
        static constexpr std::int32_t default_ = 8;
        static constexpr std::int32_t min = 1;
        static constexpr std::int32_t max = 24;
    };
    // Degrees; the default is a full turn.
    struct Sweep : Leaf<Sweep, std::int32_t> {
        static constexpr std::int32_t default_ = 360;
        static constexpr std::int32_t min = 5;
        static constexpr std::int32_t max = 360;
    };
    struct Use : Leaf<Use, bool> {
        static constexpr bool default_ = true;
    };

    Scans scans;
    Sweep sweep;
    Use use;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Turntable)

} // namespace Kor::Sorn::Descriptors::Settings
