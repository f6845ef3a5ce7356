/*
 * Checks three helpers on cv types against tables worked out by hand: cutting one rectangle with
 * another, moving a rectangle into an outer one, and fitting a parabola to points by least
 * squares. Each table row goes through the helper and is compared with its expected value, exactly
 * for whole-number rectangles and within a tolerance for the fits. Input the helpers refuse runs
 * through ThrownMessage, which pins the exact wording of the exception.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/OpenCV.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::ThrownMessage;

TEST(RectangleHelpers, IntersectionAndClampTables) {
    struct Case {
        cv::Rect a, b, expected;
    };
    // Disjoint rectangles give an empty result that still has a position, the larger of the two
    // left and top edges. In the first row the left edge is max(0, 20) = 20 and the right edge
    // min(10, 25) = 10, so the width stops at 0 instead of becoming -10.
    const Case intersections[] = {
        {{0, 0, 10, 10}, {20, 20, 5, 5}, {20, 20, 0, 0}},
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
        {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}},
        {{-5, -5, 10, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : intersections) {
        EXPECT_EQ(Kor::RectangleIntersection(c.a, c.b), c.expected) << c.a << c.b;
    }
    EXPECT_EQ(ThrownMessage([] { Kor::RectangleIntersection({0, 0, -1, 1}, {0, 0, 1, 1}); }),
              "Assertion failed: a.width >= 0 && a.height >= 0 && b.width >= 0 && b.height >= 0");

    // Clamping shrinks the size first and then shifts the rectangle, so nothing is cut off that
    // would fit. In the first row the width goes from 20 to 10, and y moves from 8 to 10 - 4 = 6
    // with the height kept. A negative width counts as 0, which lets x reach the far edge, 10 + 10
    // = 20.
    const Case clamps[] = {
        {{-5, 8, 20, 4}, {0, 0, 10, 10}, {0, 6, 10, 4}},
        {{2, 2, 3, 3}, {0, 0, 10, 10}, {2, 2, 3, 3}},
        {{50, -50, -3, 4}, {10, 10, 10, 10}, {20, 10, 0, 4}},
    };
    for (const Case& c : clamps) {
        EXPECT_EQ(Kor::ClampRectangle(c.a, c.b), c.expected) << c.a << c.b;
    }
    EXPECT_EQ(ThrownMessage([] { Kor::ClampRectangle({0, 0, 1, 1}, {0, 0, 1, -1}); }),
              "Assertion failed: (outer.width >= 0) && (outer.height >= 0)");
}

TEST(FitQuadratic, RecoversParabolasAtAnyScaleOfX) {
    struct Case {
        double a, b, c;
        double x0, step;
    };
    // Focus steps of whole numbers far from zero, and x steps of 0.01 that a determinant test
    // on the raw sums would call singular.
    const Case cases[] = {
        {1, 0, 0, 0, 1},
        {-2.5, 1200, -3, 400, 8},
        {3, -1, 0.5, 0, 0.01},
        {-0.001, 0.2, 7, 1e4, 1},
    };
    for (const Case& c : cases) {
        std::vector<cv::Vec2d> points;
        for (int i = 0; i < 5; ++i) {
            const double x = c.x0 + i * c.step;
            points.emplace_back(x, c.a * x * x + c.b * x + c.c);
        }
        const cv::Vec3d fit = Kor::FitQuadratic(points);
        const double scale = std::abs(c.a) + std::abs(c.b) + std::abs(c.c);
        EXPECT_NEAR(fit[0], c.a, 1e-6 * scale) << c.x0 << " " << c.step;
        // The vertex is compared relative to its size; the added 1e-9 keeps the tolerance above
        // zero where b is 0, as in the first row.
        EXPECT_NEAR(-fit[1] / (2 * fit[0]), -c.b / (2 * c.a), 1e-6 * std::abs(c.b / c.a) + 1e-9);
        for (const cv::Vec2d& point : points) {
            EXPECT_NEAR(fit[0] * point[0] * point[0] + fit[1] * point[0] + fit[2], point[1],
                        1e-6 * (std::abs(point[1]) + 1));
        }
    }
    const cv::Vec3d exact = Kor::FitQuadratic({{0, 0}, {1, 1}, {2, 4}});
    EXPECT_NEAR(exact[0], 1, 1e-12);
    EXPECT_NEAR(exact[1], 0, 1e-12);
    EXPECT_NEAR(exact[2], 0, 1e-12);
    // Least squares through noisy points: the symmetric noise leaves the parabola in place.
    const cv::Vec3d noisy = Kor::FitQuadratic({{-1, 1.1}, {-1, 0.9}, {0, 0}, {1, 1.1}, {1, 0.9}});
    EXPECT_NEAR(noisy[0], 1, 1e-12);
}

TEST(FitQuadratic, DegenerateInputsAreRefused) {
    const std::string tooFew = "Cannot fit quadratic function.  There must be at least three points.";
    const std::string singular = "Cannot fit quadratic function.  The linear system is not invertible.";
    EXPECT_EQ(ThrownMessage([] { Kor::FitQuadratic({{0, 0}, {1, 1}}); }), tooFew);
    EXPECT_EQ(ThrownMessage([] { Kor::FitQuadratic({{2, 0}, {2, 1}, {2, 5}}); }), singular);
    // Two distinct x values cannot fix three coefficients.
    EXPECT_EQ(ThrownMessage([] { Kor::FitQuadratic({{0, 0}, {0, 1}, {1, 5}, {1, 2}}); }), singular);
    EXPECT_EQ(ThrownMessage([] { Kor::FitQuadratic({{0, 0}, {NAN, 1}, {1, 5}}); }), singular);
}

} // namespace
