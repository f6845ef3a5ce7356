/*
 * Derives the two ends of the colour scale from distance statistics, then turns those ends into
 * the scale and offset that place a distance on the ramp. The range can also be printed and stored
 * through OpenCV's file storage.
 */
#include "Kor/Measure/HeatMap/ColorRange.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include <opencv2/core/persistence.hpp>

#include "Kor/Measure/HeatMap/Statistics.h"

namespace Kor::Measure::HeatMap {

ColorRange StatisticsColorRange(const Statistics& statistics) {
    ColorRange range;
    // Mean 3 and deviation 1 give 1 to 5. Mean 1 and deviation 1 would start at -1, so the range
    // becomes 0 to 4 and keeps its width.
    range.minimumDistance = std::max(0.0f, statistics.mean - 2.0f * statistics.stddev);
    range.maximumDistance = range.minimumDistance + 4.0f * statistics.stddev;
    return range;
}

RampTransform ToRamp(const ColorRange& range) {
    const float width = range.maximumDistance - range.minimumDistance;
    // The negated comparison also catches a NaN width, which "width <= 0" would let through.
    if (!(width > 0.0f) || !std::isfinite(width)) {
        return {};
    }
    const float scale = 1.0f / width;
    const float offset = -scale * range.minimumDistance;
    // A positive width can still be too small: 1e-39 has a reciprocal beyond the float range.
    if (!std::isfinite(scale) || !std::isfinite(offset)) {
        return {};
    }
    return {scale, offset};
}

std::ostream& operator<<(std::ostream& stream, const ColorRange& range) {
    stream << "Minimum color distance: " << range.minimumDistance << std::endl;
    return stream << "Maximum color distance: " << range.maximumDistance;
}

void write(cv::FileStorage& storage, const std::string&, const ColorRange& range) {
    storage << "{:" << "minimumDistance" << range.minimumDistance << "maximumDistance" << range.maximumDistance
            << "}";
}

void read(const cv::FileNode& node, ColorRange& range, const ColorRange& defaultValue) {
    if (node.empty()) {
        range = defaultValue;
        return;
    }
    cv::read(node["minimumDistance"], range.minimumDistance, 0.0f);
    cv::read(node["maximumDistance"], range.maximumDistance, 0.0f);
}

} // namespace Kor::Measure::HeatMap
