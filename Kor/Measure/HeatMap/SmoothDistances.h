#pragma once

#include <array>
#include <vector>

#include "Kor/Measure/Distance.h"

namespace Kor::Measure::HeatMap {

// The Gaussian of the smoothing sampled in the squared distance: 128 entries from 0 to the
// squared radius, so that a weight costs two table reads instead of an exponential.
struct WeightLUT {
    static constexpr int size = 128;

    double step = 0;  // squared distance between two entries: radius² / 127
    std::array<double, size> weights{};
};

// The table of the radius and sigma: entry i is the Gaussian at the squared distance i × step.
WeightLUT MakeWeightLUT(double filterRadius, double filterSigma);

// The weight of a neighbour at the squared distance, interpolated linearly in the squared
// distance between the two entries around it; from the last entry on, that entry stands for both.
double Weight(const WeightLUT& lut, float squaredDistance);

// Every value replaced by the Gaussian-weighted mean of the values of all points closer than
// the radius, the point itself included. Points and values correspond by index. A band that
// fails fails the call.
std::vector<float> SmoothDistances(const std::vector<float>& values, const std::vector<Point3>& points,
                                   double filterRadius, double filterSigma);

// The same on the given number of bands; the result does not depend on it.
std::vector<float> SmoothDistances(const std::vector<float>& values, const std::vector<Point3>& points,
                                   double filterRadius, double filterSigma, unsigned bands);

} // namespace Kor::Measure::HeatMap
