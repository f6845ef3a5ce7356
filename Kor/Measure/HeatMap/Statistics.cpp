/*
 * Condenses a list of distances into five numbers and prints, stores and reloads them. OpenCV
 * supplies the extremes, mean and deviation, and Median the middle value; the scale is applied
 * last, to all five at once. Read and write use the same keys, so a renamed key would come back as
 * 0 from older files.
 */
#include "Kor/Measure/HeatMap/Statistics.h"

#include <ostream>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

#include "Kor/Core/Median.h"

namespace Kor::Measure::HeatMap {

Statistics::Statistics(const std::vector<float>& distances, float scale) {
    if (distances.empty()) {
        return;
    }
    // Wraps the list as a matrix of one row without copying it. The const_cast is there because
    // the constructor takes a non-const pointer; the OpenCV calls below just read the values.
    const cv::Mat values(1, static_cast<int>(distances.size()), CV_32FC1, const_cast<float*>(distances.data()));
    double low = 0;
    double high = 0;
    cv::minMaxLoc(values, &low, &high);
    cv::Scalar average;
    cv::Scalar deviation;
    cv::meanStdDev(values, average, deviation);
    min = static_cast<float>(low);
    max = static_cast<float>(high);
    // One channel of data fills the first entry of the scalar. The distances 1 and 3 give mean 2
    // and deviation 1.
    mean = static_cast<float>(average[0]);
    stddev = static_cast<float>(deviation[0]);
    median = Median(distances);
    Scale(scale);
}

// Meant for factors of zero or more: a negative one would leave min above max and the deviation
// below 0.
void Statistics::Scale(float factor) {
    min *= factor;
    max *= factor;
    median *= factor;
    mean *= factor;
    stddev *= factor;
}

std::ostream& operator<<(std::ostream& stream, const Statistics& statistics) {
    stream << "Min:     " << statistics.min << std::endl;
    stream << "Max:     " << statistics.max << std::endl;
    stream << "Median:  " << statistics.median << std::endl;
    stream << "Mean:    " << statistics.mean << std::endl;
    return stream << "StdDev:  " << statistics.stddev;
}

void write(cv::FileStorage& storage, const std::string&, const Statistics& statistics) {
    storage << "{:" << "min" << statistics.min << "max" << statistics.max << "median" << statistics.median << "mean"
            << statistics.mean << "stddev" << statistics.stddev << "}";
}

void read(const cv::FileNode& node, Statistics& statistics, const Statistics& defaultValue) {
    if (node.empty()) {
        statistics = defaultValue;
        return;
    }
    cv::read(node["min"], statistics.min, 0.0f);
    cv::read(node["max"], statistics.max, 0.0f);
    cv::read(node["median"], statistics.median, 0.0f);
    cv::read(node["mean"], statistics.mean, 0.0f);
    cv::read(node["stddev"], statistics.stddev, 0.0f);
}

} // namespace Kor::Measure::HeatMap
