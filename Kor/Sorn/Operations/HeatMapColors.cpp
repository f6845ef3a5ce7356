/*
 * Turns the distances of a heat map into vertex colours. The distances are summarised into a
 * descriptor, which HeatMap computes once and keeps. ColorTransform picks a linear mapping from
 * the caller's settings or, failing those, from that descriptor, and SetColors applies it to each
 * distance before the colour ramp.
 */
#include <algorithm>
#include <cmath>

#include "Kor/Measure/HeatMap/ColorRamp.h"
#include "Kor/Measure/HeatMap/Statistics.h"
#include "Kor/Sorn/Operations/HeatMap.h"

namespace Kor::Sorn {

void CreateDescriptor(Descriptors::HeatMap& descriptor, const std::vector<float>& distances, float outlierDistance) {
    const Measure::HeatMap::Statistics statistics(distances, 1.0f);
    descriptor.count = static_cast<std::uint32_t>(distances.size());
    descriptor.min = statistics.min;
    descriptor.max = statistics.max;
    descriptor.median = statistics.median;
    descriptor.mean = statistics.mean;
    descriptor.stddev = statistics.stddev;
    descriptor.outlierDistance = outlierDistance;
}

Descriptors::HeatMap DistanceStatistics(const std::vector<float>& distances, float outlierDistance) {
    Descriptors::HeatMap descriptor;
    if (outlierDistance > 0.0f) {
        std::vector<float> kept;
        kept.reserve(distances.size());
        for (const float d : distances) {
            // A NaN distance fails this comparison and is left out too. Without a positive limit
            // nothing is filtered.
            if (d <= outlierDistance) {
                kept.push_back(d);
            }
        }
        CreateDescriptor(descriptor, kept, outlierDistance);
    } else {
        CreateDescriptor(descriptor, distances, outlierDistance);
    }
    return descriptor;
}

Descriptors::HeatMap& HeatMap::Descriptor() {
    // The statistics stay as first computed for as long as this flag is set, whatever happens to
    // the distances.
    if (_descriptorComputed) {
        return _descriptor;
    }
    _descriptor = DistanceStatistics(Distances(), _outlierDistance);
    _descriptorComputed = true;
    return _descriptor;
}

std::pair<float, float> HeatMap::ColorTransform(const std::optional<Settings::Export::Color>& color) {
    if (color && color->scale && color->offset) {
        return {*color->scale, *color->offset};
    }
    // The range maps min to 0 and max to 1: min 1 and max 3 give scale 0.5 and offset -0.5, so
    // distance 2 lands at 0.5. An empty or reversed range falls through to the statistics.
    if (color && color->min && color->max && *color->min < *color->max) {
        const float width = *color->max - *color->min;
        // The difference of two finite floats can still overflow to infinity.
        if (std::isfinite(width)) {
            return {1.0f / width, -*color->min / width};
        }
        return {0.0f, 0.0f};
    }
    const Descriptors::HeatMap& statistics = Descriptor();
    // Equal distances (or none) span no width: every vertex gets the low end.
    if (!(statistics.stddev > 0.0f) || !std::isfinite(statistics.stddev) || !std::isfinite(statistics.mean)) {
        return {0.0f, 0.0f};
    }
    // The ramp spans four standard deviations from two below the mean, but starts no lower than 0.
    // Mean 0.5 and deviation 0.1 give scale 2.5 and offset -0.75, so 0.3 maps to 0 and 0.7 to 1.
    const float scale = 1.0f / (4.0f * statistics.stddev);
    return {scale, -scale * std::max(0.0f, statistics.mean - 2.0f * statistics.stddev)};
}

Geometry::AnyMesh& HeatMap::SetColors(const std::optional<Settings::Export::Color>& color) {
    const auto [scale, offset] = ColorTransform(color);
    Geometry::AnyMesh& source = Source();
    const std::vector<float>& distances = Distances();
    source.colors.resize(distances.size());
    // Distances beyond the outlier limit are coloured as well; the limit only keeps them out of
    // the statistics.
    for (std::size_t i = 0; i < distances.size(); ++i) {
        source.colors[i] = Measure::HeatMap::RampColor(distances[i] * scale + offset);
    }
    return source;
}

} // namespace Kor::Sorn
