#pragma once

#include <iosfwd>
#include <string>

namespace cv {
class FileNode;
class FileStorage;
} // namespace cv

namespace Kor::Measure::HeatMap {

struct Statistics;

// The distances shown as the two ends of the colour scale: blue at the minimum, red at the
// maximum.
struct ColorRange {
    float minimumDistance = 0.0f;
    float maximumDistance = 1.0f;
};

// The range that the statistics suggest: 4 standard deviations wide, from 2 below the mean,
// moved up to start at 0 where it would start below.
ColorRange StatisticsColorRange(const Statistics& statistics);

// A distance d lies at t = d x scale + offset on the colour scale (see RampColor).
struct RampTransform {
    float scale = 0.0f;
    float offset = 0.0f;
};
// The transform that takes the range's ends to t = 0 and 1. A range without a positive, finite
// width gives scale and offset 0, which puts every distance at the blue end.
RampTransform ToRamp(const ColorRange& range);

// Two lines "Minimum color distance: " and "Maximum color distance: " with their values, without
// a final line break.
std::ostream& operator<<(std::ostream& stream, const ColorRange& range);

// One flow mapping of the keys "minimumDistance" and "maximumDistance" (see Statistics).
void write(cv::FileStorage& storage, const std::string& name, const ColorRange& range);
void read(const cv::FileNode& node, ColorRange& range, const ColorRange& defaultValue);

} // namespace Kor::Measure::HeatMap
