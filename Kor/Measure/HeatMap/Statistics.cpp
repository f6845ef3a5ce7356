#include "Kor/Measure/HeatMap/Statistics.h"

#include <opencv2/core.hpp>

#include "Kor/Core/Median.h"

namespace Kor::Measure::HeatMap {

Statistics::Statistics(const std::vector<float>& distances, float scale) {
    if (distances.empty()) {
        return;
    }
    const cv::Mat values(1, static_cast<int>(distances.size()), CV_32FC1, const_cast<float*>(distances.data()));
    double low = 0;
    double high = 0;
    cv::minMaxLoc(values, &low, &high);
    cv::Scalar average;
    cv::Scalar deviation;
    cv::meanStdDev(values, average, deviation);
    min = static_cast<float>(low);
    max = static_cast<float>(high);
    mean = static_cast<float>(average[0]);
    stddev = static_cast<float>(deviation[0]);
    median = Median(distances);
    Scale(scale);
}

void Statistics::Scale(float factor) {
    min *= factor;
    max *= factor;
    median *= factor;
    mean *= factor;
    stddev *= factor;
}

} // namespace Kor::Measure::HeatMap
