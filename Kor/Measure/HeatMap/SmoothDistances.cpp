#include "Kor/Measure/HeatMap/SmoothDistances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Geometry/KDTree.h"

namespace Kor::Measure::HeatMap {

namespace {

using Tree = Geometry::KDTree_<float, 3>;

void SmoothDistancesKernel(float* out, const float* in, const Point3* points, float radius, const Tree& tree,
                           const WeightLUT& lut, std::uint64_t begin, std::uint64_t end) {
    // One neighbour list per band, grown to the largest neighbourhood and then reused.
    Tree::RadiusResult neighbourhood(radius);
    for (std::uint64_t i = begin; i < end; ++i) {
        tree.RadiusSearch(points[i].data(), neighbourhood);
        double total = 0;
        double sum = 0;
        for (const auto& [j, squaredDistance] : neighbourhood.neighbours) {
            const double w = Weight(lut, squaredDistance);
            total += static_cast<double>(in[j]) * w;
            sum += w;
        }
        out[i] = sum > 0 ? static_cast<float>(total / sum) : in[i];
    }
}

} // namespace

WeightLUT MakeWeightLUT(double filterRadius, double filterSigma) {
    WeightLUT lut;
    lut.step = filterRadius * filterRadius / 127.0;
    const double factor = -0.5 / (filterSigma * filterSigma);
    for (int i = 0; i < WeightLUT::size; ++i) {
        lut.weights[i] = std::exp(i * lut.step * factor);
    }
    return lut;
}

double Weight(const WeightLUT& lut, float squaredDistance) {
    const double position = squaredDistance / lut.step;
    constexpr int last = WeightLUT::size - 1;
    // A neighbour just inside the float radius can lie a rounding step beyond the last entry; a
    // position that is no number has no entry at all.
    if (!(position < WeightLUT::size)) {
        return lut.weights[last];
    }
    const auto entry = static_cast<int>(position);
    const double fraction = position - entry;
    return fraction * lut.weights[std::min(entry + 1, last)] + (1.0 - fraction) * lut.weights[entry];
}

std::vector<float> SmoothDistances(const std::vector<float>& values, const std::vector<Point3>& points,
                                   double filterRadius, double filterSigma) {
    return SmoothDistances(values, points, filterRadius, filterSigma, BandCount());
}

std::vector<float> SmoothDistances(const std::vector<float>& values, const std::vector<Point3>& points,
                                   double filterRadius, double filterSigma, unsigned bands) {
    const ScopeTimer timer("Smooth distances");
    const std::size_t pointCount = values.size();
    KOR_ASSERT(pointCount == points.size());
    KOR_ASSERT(filterRadius > 0.0f && filterSigma > 0.0f);
    std::vector<float> out(pointCount, 0.0f);
    if (pointCount == 0) {
        return out;
    }
    const WeightLUT lut = MakeWeightLUT(filterRadius, filterSigma);
    const Tree tree{Tree::Points(points)};
    const auto radius = static_cast<float>(filterRadius);
    // A band that failed would leave zeros, which read as a perfect fit: its failure is the
    // caller's.
    ParallelBands(
        pointCount,
        [&](std::uint64_t begin, std::uint64_t end) {
            SmoothDistancesKernel(out.data(), values.data(), points.data(), radius, tree, lut, begin, end);
        },
        bands);
    return out;
}

} // namespace Kor::Measure::HeatMap
