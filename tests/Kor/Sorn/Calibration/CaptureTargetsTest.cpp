#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/CaptureTargets.h"

namespace {

using Kor::Sorn::Calibration::CaptureTarget;
using Kor::Sorn::Calibration::CaptureTargetGenerator;
using Kor::Sorn::Calibration::CaptureTargets;
using Quad = std::vector<cv::Point_<float>>;

// Rows count from 1 as in the plan.
const CaptureTarget& Row(int row) {
    return CaptureTargets().at(static_cast<std::size_t>(row - 1));
}

void ExpectPixels(const Quad& quad, const std::vector<cv::Point>& expected) {
    ASSERT_EQ(quad.size(), expected.size());
    for (std::size_t i = 0; i < quad.size(); ++i) {
        EXPECT_EQ(cv::Point(cvRound(quad[i].x), cvRound(quad[i].y)), expected[i]) << "corner " << i;
    }
}

// The mirror image about the rig's centre plane: u becomes 512 - u, and the region's corners
// swap left for right, so corner 0 takes the place of corner 1 and 2 that of 3.
Quad Mirrored(const Quad& quad) {
    const auto mirror = [](const cv::Point_<float>& p) { return cv::Point_<float>(512 - p.x, p.y); };
    return {mirror(quad[1]), mirror(quad[0]), mirror(quad[3]), mirror(quad[2])};
}

void ExpectNear(const Quad& actual, const Quad& expected) {
    ASSERT_EQ(actual.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, 2e-3) << "corner " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 2e-3) << "corner " << i;
    }
}

TEST(CaptureTargetsTest, PlanShape) {
    const auto& targets = CaptureTargets();
    ASSERT_EQ(targets.size(), 57u);
    const std::vector<std::pair<int, int>> cameraZeroRows = {{1, 12}, {21, 28}, {37, 42}, {49, 55}};
    const std::vector<std::pair<int, int>> focusRows = {{300, 20}, {350, 36}, {400, 48}, {450, 57}};
    for (int row = 1; row <= 57; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const CaptureTarget& target = Row(row);
        bool cameraZero = false;
        for (const auto& [first, last] : cameraZeroRows) {
            cameraZero = cameraZero || (row >= first && row <= last);
        }
        EXPECT_EQ(target.camera, cameraZero ? 0 : 1);
        int focus = 0;
        for (auto it = focusRows.rbegin(); it != focusRows.rend(); ++it) {
            focus = row <= it->second ? it->first : focus;
        }
        EXPECT_EQ(target.focus, focus);
        ASSERT_EQ(target.quads.size(), 2u);
        EXPECT_EQ(target.quads[0].size(), 4u);
        EXPECT_EQ(target.quads[1].size(), 4u);
        // Every region is the board less an equal border of whole squares.
        EXPECT_EQ(target.region.x, target.region.y);
        EXPECT_EQ(target.region.width, 11 - 2 * target.region.x);
        EXPECT_EQ(target.region.height, 9 - 2 * target.region.y);
    }
}

// The outlines of row 49 as computed by hand for the rig (f = 256 / tan(21.375°) ≈ 654.07).
TEST(CaptureTargetsTest, CentredRowToThePixel) {
    const CaptureTarget& target = Row(49);
    EXPECT_EQ(target.region, cv::Rect_<float>(3, 3, 5, 3));
    ExpectPixels(target.quads[0], {{207, 104}, {473, 110}, {473, 270}, {207, 276}});
    ExpectPixels(target.quads[1], {{39, 110}, {305, 104}, {305, 276}, {39, 270}});
}

// Each camera-1 placement is the mirror image of a camera-0 placement, so its outlines are those
// of the camera-0 placement mirrored and with the cameras swapped; the placements on the centre
// line are their own mirror images.
TEST(CaptureTargetsTest, MirroredPlacementsGiveMirroredOutlines) {
    struct Pair {
        int cameraZeroRow;
        int cameraOneRow;
    };
    std::vector<Pair> pairs = {{54, 57}, {55, 56}, {1, 1}, {2, 2}, {3, 4}, {49, 49}, {50, 50}, {51, 51}, {52, 52}, {53, 53}};
    for (int i = 0; i < 8; ++i) {
        pairs.push_back({5 + i, 13 + i});
        pairs.push_back({21 + i, 29 + i});
    }
    for (int i = 0; i < 6; ++i) {
        pairs.push_back({37 + i, 43 + i});
    }
    for (const Pair& pair : pairs) {
        SCOPED_TRACE("rows " + std::to_string(pair.cameraZeroRow) + " and " + std::to_string(pair.cameraOneRow));
        const CaptureTarget& zero = Row(pair.cameraZeroRow);
        const CaptureTarget& one = Row(pair.cameraOneRow);
        EXPECT_EQ(zero.focus, one.focus);
        EXPECT_EQ(zero.region, one.region);
        ExpectNear(one.quads[1], Mirrored(zero.quads[0]));
        ExpectNear(one.quads[0], Mirrored(zero.quads[1]));
    }
}

// A card turned about z by a quarter turn, seen straight on from the centre line, has its
// region's corners where the unturned card's corners of the transposed region are, turned.
TEST(CaptureTargetsTest, GeneratorTurnsTheCardAboutItsCentre) {
    const CaptureTargetGenerator generator(cv::Size(10, 10), 10, cv::Size(512, 380), 42.75, 0, 0);
    const auto plain = generator(0, 0, 500, 0, 0, 0, {0, 0, 10, 10});
    const auto turned = generator(0, 0, 500, 0, 0, 90, {0, 0, 10, 10});
    // Without a baseline or toe-in both cameras see the same.
    ExpectNear(plain[1], plain[0]);
    // A quarter turn about the view axis moves each corner to the place of the next.
    ExpectNear(turned[0], {plain[0][1], plain[0][2], plain[0][3], plain[0][0]});
}

} // namespace
