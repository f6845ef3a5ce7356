#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Sorn/Settings/Smooth.h"

namespace Kor::Sorn {

// The Taubin filter of a smoothing request, limited to values the filter accepts: 1 to 30
// iterations, lambda from 0.001 to 10 and mu at most -lambda.
struct SmoothFilter {
    std::int32_t iterations = 1;
    double lambda = 0.5;
    double mu = -0.53;
};

SmoothFilter MakeSmoothFilter(const std::optional<Settings::Smooth::Taubin>& taubin);

} // namespace Kor::Sorn
