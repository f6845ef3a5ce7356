/*
 * Scores a decoder by comparing its output with the scanner's true projector coordinates, pixel by
 * pixel. One pass sorts pixels into lit and unlit, accepted and refused, and collects a squared
 * error for every lit one; the two error figures are computed from these afterwards.
 */
#include "Support/SyntheticScanner/DecodingAccuracy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Kor::Testing {

DecodingAccuracy MeasureDecoding(const cv::Mat& phaseX, const cv::Mat& phaseY, const cv::Mat& mask,
                                 const SyntheticScanner& scanner, int camera) {
    const cv::Mat& truth = scanner.ProjectorCoordinates(camera);
    const cv::Size projector = scanner.GetRig().projector.resolution;
    DecodingAccuracy accuracy;
    std::vector<double> squaredErrors;
    double validSum = 0;
    for (int y = 0; y < truth.rows; ++y) {
        for (int x = 0; x < truth.cols; ++x) {
            const cv::Vec2d expected = truth.at<cv::Vec2d>(y, x);
            const bool valid = mask.at<std::uint8_t>(y, x) == 255;
            // The truth is NaN where no lit surface is seen, so there is no error to measure, only
            // a wrong acceptance to count.
            if (std::isnan(expected[0])) {
                accuracy.validUnlitPixels += valid ? 1 : 0;
                continue;
            }
            ++accuracy.litPixels;
            if (!valid) {
                squaredErrors.push_back(std::numeric_limits<double>::infinity());
                continue;
            }
            ++accuracy.validLitPixels;
            // Phases are fractions of the projector's size: an error of 0.002 at a width of 1000
            // is 2 pixels.
            const double dx = (phaseX.at<float>(y, x) - expected[0]) * projector.width;
            const double dy = (phaseY.at<float>(y, x) - expected[1]) * projector.height;
            squaredErrors.push_back(dx * dx + dy * dy);
            accuracy.outlierPixels += dx * dx + dy * dy > 1 ? 1 : 0;
            validSum += dx * dx + dy * dy;
        }
    }
    if (accuracy.validLitPixels > 0) {
        accuracy.rms = std::sqrt(validSum / accuracy.validLitPixels);
    }
    // Rounds up, so 150 lit pixels keep 149. Once more pixels are refused than are left out here,
    // the result is infinite.
    const auto best = static_cast<size_t>(std::ceil(0.99 * accuracy.litPixels));
    if (best > 0) {
        std::nth_element(squaredErrors.begin(), squaredErrors.begin() + static_cast<long>(best) - 1,
                         squaredErrors.end());
        double sum = 0;
        for (size_t i = 0; i < best; ++i) {
            sum += squaredErrors[i];
        }
        accuracy.rmsOfBest99Percent = std::sqrt(sum / static_cast<double>(best));
    }
    return accuracy;
}

} // namespace Kor::Testing
