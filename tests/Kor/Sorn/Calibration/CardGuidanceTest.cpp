/*
 * Checks the two parts that guide a user holding a card: the distance between an outline and its
 * target, and the tracker that decides whether the card is being held still. Both work on outlines
 * of four corners but treat other sizes differently: the distance throws, while the tracker
 * forgets the card. The tracker compares successive outlines, so its cases are sequences of
 * updates whose order matters.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/CardDistance.h"
#include "Kor/Sorn/Calibration/CardTracker.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Sorn::Calibration::CardDistance;
using Kor::Sorn::Calibration::CardTracker;
using Quad = std::vector<cv::Point2f>;

// Side 10 keeps the expected values easy to work out by hand.
const Quad square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};

Quad Moved(const Quad& quad, float dx, float dy) {
    Quad moved = quad;
    for (auto& p : moved) {
        p += cv::Point2f(dx, dy);
    }
    return moved;
}

TEST(CardDistanceTest, DistanceOffsetAndTiltAgainstTheTarget) {
    struct Case {
        const char* name;
        Quad card;
        Quad target;
        float distance;
        cv::Point2f offset;
        cv::Point2f edgeRatio;
    };
    // The distance is the root of the mean squared corner distance, taken for the best rotation of
    // the corner order. Mirrored order gives 10 for each of the four rotations; unrotated, two
    // corners are off by the diagonal, so the root of (200 + 200) / 4 is 10. In the last row two
    // corners are off by 2.5, giving the root of 12.5 / 4, and the edges of 10 and 5 give a ratio
    // of 10 / 5 - 1 = 1.
    const std::vector<Case> cases = {
        {"same quad", square, square, 0, {0, 0}, {0, 0}},
        {"corner order rotated", {square[1], square[2], square[3], square[0]}, square, 0, {0, 0}, {0, 0}},
        {"mirrored order is not tried", {square[0], square[3], square[2], square[1]}, square, 10, {0, 0}, {0, 0}},
        {"shifted by one", Moved(square, 1, 0), square, 1, {1, 0}, {0, 0}},
        {"shifted target", square, Moved(square, 1, 0), 1, {-1, 0}, {0, 0}},
        {"left edge twice the right", {{0, -2.5f}, {10, 0}, {10, 5}, {0, 7.5f}}, {{0, 0}, {10, 0}, {10, 5}, {0, 5}},
         std::sqrt(12.5f / 4), {0, 0}, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(CardDistance(c.card, c.target), c.distance);
        // Starting from 99 shows that both outputs are written even when the result is zero.
        cv::Point2f offset(99, 99);
        cv::Point2f edgeRatio(99, 99);
        EXPECT_FLOAT_EQ(CardDistance(offset, edgeRatio, c.card, c.target), c.distance);
        EXPECT_NEAR(offset.x, c.offset.x, 1e-6);
        EXPECT_NEAR(offset.y, c.offset.y, 1e-6);
        EXPECT_NEAR(edgeRatio.x, c.edgeRatio.x, 1e-6);
        EXPECT_NEAR(edgeRatio.y, c.edgeRatio.y, 1e-6);
    }
}

TEST(CardDistanceTest, OutlinesOfOtherThanFourPointsAreRefused) {
    const Quad three(square.begin(), square.begin() + 3);
    Quad five = square;
    five.push_back({5, 5});
    const std::string message = "Assertion failed: (card.size() == 4) && (target.size() == 4)";
    for (const auto& [card, target] : {std::pair{three, square}, std::pair{square, five}, std::pair{Quad(), Quad()}}) {
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { CardDistance(card, target); }), message);
        cv::Point2f offset(7, 7);
        cv::Point2f edgeRatio(7, 7);
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { CardDistance(offset, edgeRatio, card, target); }), message);
        // A refused call must leave the outputs as they were.
        EXPECT_EQ(offset, cv::Point2f(7, 7));
        EXPECT_EQ(edgeRatio, cv::Point2f(7, 7));
    }
}

// The tracker's state after a sequence of outlines; the stable time is only checked to be zero
// where it must be, so no test depends on the clock.
TEST(CardTrackerTest, StillnessFollowsTheCornerMovement) {
    struct Case {
        const char* name;
        std::vector<Quad> updates;
        bool stable;
    };
    // Movement is summed as squared distance over the four corners and must stay below the limit.
    // A shift of 1.9 gives 4 x 3.61 = 14.44 and is still; a shift of 2 gives exactly 16 and is
    // not.
    const std::vector<Case> cases = {
        {"first outline only", {square}, false},
        {"moved 1.9 per corner", {square, Moved(square, 1.9f, 0)}, true},
        {"moved 2 per corner is at the limit", {square, Moved(square, 2, 0)}, false},
        {"still, then moved away", {square, square, Moved(square, 5, 0)}, false},
        {"moved away, then still again", {square, Moved(square, 5, 0), Moved(square, 5, 0)}, true},
        {"three points forget the card", {square, square, Quad(square.begin(), square.begin() + 3)}, false},
        {"after forgetting, one outline is not enough", {square, Quad(), square}, false},
        {"after forgetting, two still outlines", {square, Quad(), square, square}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CardTracker tracker(2);
        // The limit holds the squared sum for four corners: 4 x 2 x 2 = 16.
        EXPECT_EQ(tracker.limit, 16);
        for (const Quad& quad : c.updates) {
            tracker.Update(quad);
        }
        EXPECT_EQ(tracker.stable, c.stable);
        if (!c.stable) {
            EXPECT_EQ(tracker.StableTimeInMilliseconds(), 0);
        } else {
            EXPECT_GE(tracker.StableTimeInMilliseconds(), 0);
        }
    }
}

// Staying still keeps the moment the card became still; Reset forgets it.
TEST(CardTrackerTest, StaysStableFromTheFirstStillUpdate) {
    CardTracker tracker(2);
    tracker.Update(square);
    tracker.Update(square);
    const auto since = tracker.stableSince;
    // Both small moves stay under the limit, so the start of the still period must not be renewed.
    // Otherwise the stable time would begin again with every update.
    tracker.Update(Moved(square, 0.5f, 0));
    tracker.Update(Moved(square, 1, 0));
    EXPECT_TRUE(tracker.stable);
    EXPECT_EQ(tracker.stableSince, since);
    tracker.Reset();
    EXPECT_FALSE(tracker.stable);
    EXPECT_TRUE(tracker.previousQuad.empty());
    EXPECT_EQ(tracker.StableTimeInMilliseconds(), 0);
}

} // namespace
