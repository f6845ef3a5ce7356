/*
 * Turns an optional smoothing request into bounded filter values, keeping the defaults without
 * one.
 */
#include "Kor/Sorn/Operations/SmoothFilter.h"

#include <algorithm>

namespace Kor::Sorn {

SmoothFilter MakeSmoothFilter(const std::optional<Settings::Smooth::Taubin>& taubin) {
    SmoothFilter filter;
    if (!taubin) {
        return filter;
    }
    filter.iterations = std::max(std::min(taubin->iterations.value_or(1), 30), 1);
    const float lambda = taubin->lambda.value_or(0.5f);
    filter.lambda = lambda < 0.001f ? static_cast<double>(0.001f) : lambda > 10.0f ? 10.0 : lambda;
    // With lambda 0.5, a missing mu gives -0.525 and a requested -0.2 becomes -0.5.
    filter.mu = taubin->mu ? std::min(static_cast<double>(*taubin->mu), -filter.lambda) : -1.05 * filter.lambda;
    return filter;
}

} // namespace Kor::Sorn
