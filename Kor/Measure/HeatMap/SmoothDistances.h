#pragma once

#include <array>
#include <vector>

#include "Kor/Core/ParallelBands.h"
#include "Kor/Measure/Distance.h"

namespace Kor::Measure::HeatMap {

// The Gaussian of the smoothing sampled in the squared distance: 128 entries from 0 to the
// squared radius, so that a weight costs two table reads instead of an exponential.
struct WeightLUT {
    static constexpr int size = 128;

    WeightLUT(double filterRadius, double filterSigma);

    // The weight of a neighbour at the squared distance, interpolated linearly in the squared
    // distance; beyond the table the last entry.
    double Weight(float squaredDistance) const;

    double step = 0;  // squared distance between two entries: radius² / 127
    std::array<double, size> weights{};
};

// Every value replaced by the Gaussian-weighted mean of the values of all points closer than
// the radius, the point itself included. Points and values correspond by index. The result
// does not depend on the number of bands, and a band that fails fails the call.
std::vector<float> SmoothDistances(const std::vector<float>& values, const std::vector<Point3>& points,
                                   double filterRadius, double filterSigma, unsigned bands = BandCount());

} // namespace Kor::Measure::HeatMap
