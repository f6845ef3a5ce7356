#pragma once

#include <opencv2/core/mat.hpp>

#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace Kor::Testing {

// How well decoded projector coordinates match the truth of a synthetic scanner's camera.
struct DecodingAccuracy {
    int litPixels = 0;          // pixels that see a lit surface point
    int validLitPixels = 0;     // of those, the ones the mask accepts
    int validUnlitPixels = 0;   // pixels the mask accepts although nothing lights them
    int outlierPixels = 0;      // valid lit pixels more than 1 projector pixel off
    double rms = 0;             // projector pixels, over the valid lit pixels
    // Projector pixels, over the 99% of lit pixels decoded best; lit pixels that the mask
    // refuses count as infinitely wrong.
    double rmsOfBest99Percent = 0;
};

// phaseX and phaseY are CV_32FC1 (projector column / width, row / height), mask CV_8UC1 with
// 255 where both are valid.
DecodingAccuracy MeasureDecoding(const cv::Mat& phaseX, const cv::Mat& phaseY, const cv::Mat& mask,
                                 const SyntheticScanner& scanner, int camera);

} // namespace Kor::Testing
