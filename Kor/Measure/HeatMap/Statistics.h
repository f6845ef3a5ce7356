#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace cv {
class FileNode;
class FileStorage;
} // namespace cv

namespace Kor::Measure::HeatMap {

// Summary numbers of a list of distances.
struct Statistics {
    Statistics() = default;
    // Computed from the distances and multiplied by the scale. An empty list gives all zeros.
    Statistics(const std::vector<float>& distances, float scale);

    void Scale(float factor);

    float min = 0.0f;
    float max = 0.0f;
    float median = 0.0f;  // the upper of the two middle values for an even count
    float mean = 0.0f;
    float stddev = 0.0f;  // population deviation: divided by the count
};

// Five lines "Min:     ", "Max:     ", "Median:  ", "Mean:    ", "StdDev:  " with their values,
// without a final line break.
std::ostream& operator<<(std::ostream& stream, const Statistics& statistics);

// One flow mapping of the keys "min", "max", "median", "mean" and "stddev", written after the
// key that the caller gave (fs << "key" << statistics). The name is not used.
void write(cv::FileStorage& storage, const std::string& name, const Statistics& statistics);
// An absent node gives the default; a key missing from the mapping gives 0.
void read(const cv::FileNode& node, Statistics& statistics, const Statistics& defaultValue);

} // namespace Kor::Measure::HeatMap
