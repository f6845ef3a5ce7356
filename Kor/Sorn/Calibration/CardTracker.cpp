/*
 * Compares each card outline with the one before it and remembers when the current still period
 * began. Update must be called for every frame, including those without a card.
 */
#include "Kor/Sorn/Calibration/CardTracker.h"

namespace Kor::Sorn::Calibration {

// With a tolerance of 3 the limit is 36: a sum below 36 means a root mean square below 3, without
// a division or root per update.
CardTracker::CardTracker(float tolerance) : limit(4 * tolerance * tolerance) {}

void CardTracker::Reset() {
    previousQuad.clear();
    stable = false;
}

void CardTracker::Update(const std::vector<cv::Point2f>& quad) {
    if (quad.size() != 4) {
        Reset();
        return;
    }
    if (previousQuad.size() == 4) {
        float movement = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const cv::Point2f step = quad[i] - previousQuad[i];
            movement += step.x * step.x + step.y * step.y;
        }
        const bool still = limit > movement;
        // The clock starts only on the change from moving to still, so further still updates
        // lengthen the period.
        if (still && !stable) {
            stableSince = std::chrono::steady_clock::now();
        }
        stable = still;
    }
    previousQuad = quad;
}

float CardTracker::StableTimeInMilliseconds() const {
    if (!stable) {
        return 0;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - stableSince);
    return static_cast<float>(elapsed.count()) / 1e6f;
}

} // namespace Kor::Sorn::Calibration
