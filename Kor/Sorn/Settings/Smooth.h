#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Sorn::Settings {

// Input of "Smooth": Taubin smoothing of the selected scans; unset parameters are chosen by the
// operation.
struct Smooth {
    struct Taubin {
        std::optional<std::int32_t> iterations;
        std::optional<float> lambda;
        std::optional<float> mu;
    };

    std::optional<ScanSelection> selection;
    std::optional<Taubin> taubin;
};

KOR_JSON_DECLARE_STRUCT(Smooth)
KOR_JSON_DECLARE_STRUCT(Smooth::Taubin)

} // namespace Kor::Sorn::Settings
