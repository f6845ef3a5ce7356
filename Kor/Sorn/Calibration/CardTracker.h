#pragma once

#include <chrono>
#include <vector>

#include <opencv2/core/types.hpp>

namespace Kor::Sorn::Calibration {

// Tells how long a card has been held still: between two updates the 4 outline corners must
// move by less than the tolerance (root mean square, image units). An update without a whole
// outline forgets the card.
class CardTracker {
public:
    explicit CardTracker(float tolerance);

    void Reset();
    void Update(const std::vector<cv::Point2f>& quad);
    // 0 while the card is moving or not seen.
    float StableTimeInMilliseconds() const;

    float limit;  // 4 · tolerance², compared with the sum of the squared corner movements
    bool stable = false;
    std::chrono::steady_clock::time_point stableSince{};
    std::vector<cv::Point2f> previousQuad;
};

} // namespace Kor::Sorn::Calibration
