/*
 * Builds point pairs from a known similarity motion and checks that the least-squares fit and its
 * RANSAC variant recover that motion within a tolerance. The pairs come from a seeded generator
 * and are spoiled where a test needs it, by noise, outliers, mirroring or a NaN. Failing input
 * runs through a table of actions and expected exception messages. Further tests read the captured
 * log line and drive the sampling model without the loop around it.
 */
#include <algorithm>
#include <iterator>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/PointPair.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace Kor::Geometry::Registration::PointPair {
namespace {

// The translation is added after scaling, so it is never scaled itself: kScaledMotion sends the
// origin to (-3, 0.5, 2). ExpectNear compares translations directly and depends on this order.
struct Similarity {
    cv::Matx33d rotation;
    cv::Vec3d translation;
    double scale;
    cv::Vec3d operator()(const cv::Vec3d& p) const { return scale * (rotation * p) + translation; }
};

const Similarity kMotion{RotateAxesYXZ(35, -20, 70), {4, -7, 12.5}, 1};
const Similarity kScaledMotion{RotateAxesYXZ(-120, 45, 10), {-3, 0.5, 2}, 2.5};

// The same arguments give the same pairs on every call, so a test can rebuild its data instead of
// sharing it. The second point is the exact image of the first unless noise is positive.
std::vector<Pair> Pairs(std::size_t count, const Similarity& motion, double noise = 0, std::uint32_t seed = 1) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> coordinate(-10, 10);
    // std::normal_distribution needs a positive deviation, so 1 is passed when there is no noise;
    // the distribution is then never drawn from.
    std::normal_distribution<double> jitter(0, noise > 0 ? noise : 1);
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        const cv::Vec3d a(coordinate(engine), coordinate(engine), coordinate(engine));
        cv::Vec3d b = motion(a);
        if (noise > 0) {
            b += cv::Vec3d(jitter(engine), jitter(engine), jitter(engine));
        }
        pairs.emplace_back(a, b);
    }
    return pairs;
}

void ExpectNear(const Transform& found, const Similarity& expected, double tolerance) {
    EXPECT_LT(cv::norm(found.rotation - expected.rotation, cv::NORM_INF), tolerance);
    EXPECT_LT(cv::norm(found.translation - expected.translation, cv::NORM_INF), tolerance);
    EXPECT_NEAR(found.scale, expected.scale, tolerance);
}

void ExpectProperRotation(const cv::Matx33d& R) {
    EXPECT_NEAR(cv::determinant(R), 1, 1e-9);
    EXPECT_LT(cv::norm(R * R.t() - cv::Matx33d::eye(), cv::NORM_INF), 1e-9);
}

TEST(PointPair, SolveIsExactWithoutNoise) {
    struct Case {
        const char* name;
        std::size_t count;
        Similarity motion;
        bool solveScale;
    };
    for (const Case& c : std::vector<Case>{{"rigid, 3 pairs", 3, kMotion, false},
                                           {"rigid, 200 pairs", 200, kMotion, false},
                                           {"similarity, 3 pairs", 3, kScaledMotion, true},
                                           {"similarity, 200 pairs", 200, kScaledMotion, true}}) {
        SCOPED_TRACE(c.name);
        const Transform found = Solve(Pairs(c.count, c.motion), c.solveScale);
        ExpectNear(found, c.motion, 1e-9);
        ExpectProperRotation(found.rotation);
    }
}

TEST(PointPair, ScaleStaysOneUnlessAskedFor) {
    const std::vector<Pair> pairs = Pairs(50, kScaledMotion);
    // The data is scaled by 2.5, but scaling about the centroid does not change which rotation
    // fits best, so the rotation must still be exact while the scale is held at 1.
    const Transform rigid = Solve(pairs, false);
    EXPECT_EQ(rigid.scale, 1);
    EXPECT_LT(cv::norm(rigid.rotation - kScaledMotion.rotation, cv::NORM_INF), 1e-9);
    // The scale is the ratio of the spreads of both sets around their centroids.
    EXPECT_NEAR(Solve(pairs, true).scale, 2.5, 1e-12);
}

// A mirrored copy cannot be reached by a rotation; the fit still returns the best proper one.
TEST(PointPair, MirroredInputGivesAProperRotation) {
    // The motion has no effect on this test: the first points do not depend on it, and the loop
    // replaces each second point by its first with x negated, a reflection.
    std::vector<Pair> pairs = Pairs(100, kMotion);
    for (Pair& pair : pairs) {
        pair.second = cv::Vec3d(-pair.first[0], pair.first[1], pair.first[2]);
    }
    for (bool solveScale : {false, true}) {
        const Transform found = Solve(pairs, solveScale);
        ExpectProperRotation(found.rotation);
        const RansacResult robust = Ransac(pairs, solveScale, 100, 100, 0.995);
        ExpectProperRotation(robust.transform.rotation);
    }
}

TEST(PointPair, RansacRecoversTheMotionDespite30PercentOutliers) {
    std::vector<Pair> pairs = Pairs(1000, kMotion, 0.01, 7);
    std::mt19937 engine(8);
    std::uniform_real_distribution<double> coordinate(-30, 30);
    std::vector<int> expectedInliers;
    for (int i = 0; i < 1000; ++i) {
        // Indices ending in 0, 1 or 2 become outliers, 300 of 1000. The other 700 are pushed in
        // ascending order, which std::set_difference below requires; result.inliers has to be
        // ascending too.
        if (i % 10 < 3) {
            pairs[i].second = cv::Vec3d(coordinate(engine), coordinate(engine), coordinate(engine));
        } else {
            expectedInliers.push_back(i);
        }
    }
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        const RansacResult result = Ransac(pairs, false, 0.1, 1000, 0.995);
        ExpectNear(result.transform, kMotion, 0.01);
        // The inliers are those of the best sampled model: with an adaptive iteration bound
        // that model comes from three noisy pairs, so pairs near the error limit may be missed
        // on some draws. An outlier must never be taken.
        std::vector<int> missed, taken;
        std::set_difference(expectedInliers.begin(), expectedInliers.end(), result.inliers.begin(),
                            result.inliers.end(), std::back_inserter(missed));
        std::set_difference(result.inliers.begin(), result.inliers.end(), expectedInliers.begin(),
                            expectedInliers.end(), std::back_inserter(taken));
        EXPECT_TRUE(taken.empty()) << taken.size() << " outliers taken as inliers";
        // Up to 700 / 5 = 140 true inliers may be missed, while a single outlier taken already
        // fails the run.
        EXPECT_LE(missed.size(), expectedInliers.size() / 5) << missed.size() << " inliers missed";
        // The plain least-squares fit is pulled away by the same outliers.
        EXPECT_GT(cv::norm(Solve(pairs, false).translation - kMotion.translation), 0.1);
    }
    const RansacResult scaled = Ransac(Pairs(100, kScaledMotion), true, 0.1, 1000, 0.995);
    ExpectNear(scaled.transform, kScaledMotion, 1e-9);
}

TEST(PointPair, RansacWithThreePairsFitsThemOnce) {
    const std::vector<Pair> pairs = Pairs(3, kMotion);
    // A limit of 0 iterations still succeeds here, because exactly three pairs leave nothing to
    // sample. With 50 pairs the same limit is a failure, as the table of failures below expects.
    const RansacResult result = Ransac(pairs, false, 1e-6, 0, 0.995);
    ExpectNear(result.transform, kMotion, 1e-9);
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2}));
}

// With every pair an inlier the loop ends after the first sample and the refit uses all pairs.
TEST(PointPair, RansacOnCleanPairsEqualsSolve) {
    const std::vector<Pair> pairs = Pairs(40, kMotion, 0.001, 3);
    // A model left at its three-pair sample would be off by something in the order of the noise,
    // 0.001, so agreement within 1e-12 shows that the refit used the same pairs as Solve.
    const RansacResult result = Ransac(pairs, false, 1, 1000, 0.995);
    const Transform all = Solve(pairs, false);
    EXPECT_EQ(result.inliers.size(), 40u);
    EXPECT_LT(cv::norm(result.transform.rotation - all.rotation, cv::NORM_INF), 1e-12);
    EXPECT_LT(cv::norm(result.transform.translation - all.translation, cv::NORM_INF), 1e-12);
}

struct FailureCase {
    const char* name;
    std::function<void()> action;
    std::string message;
};

void ExpectFailures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Testing::ThrownMessage(c.action), c.message);
    }
}

TEST(PointPair, FailuresCarryTranslationKeys) {
    std::vector<Pair> scattered = Pairs(3, kMotion);
    // Moving one corner of the triangle by 5 changes its side lengths, which a rigid motion keeps,
    // so the three pairs cannot all fit within 0.1.
    scattered[1].second += cv::Vec3d(5, 0, 0);
    const std::vector<Pair> two = Pairs(2, kMotion);
    // The actions refer to the local pairs and must run before this function returns. The
    // assertion messages quote the checked condition, so rewording that condition changes them.
    const std::vector<FailureCase> cases = {
        {"Solve with 2 pairs", [&] { Solve(two, false); }, "Assertion failed: points.size() >= 3"},
        {"Solve with none", [&] { Solve({}, true); }, "Assertion failed: points.size() >= 3"},
        {"Ransac with 2 pairs", [&] { Ransac(two, false, 1, 100, 0.99); }, "pointPair:notEnoughInliers"},
        {"3 pairs that do not fit", [&] { Ransac(scattered, false, 0.1, 100, 0.99); }, "pointPair:notEnoughInliers"},
        {"no iteration allowed", [&] { Ransac(Pairs(50, kMotion), false, 1, 0, 0.99); },
         "pointPair:notEnoughInliers"},
    };
    ExpectFailures(cases);
}

// Input that allows no fit must fail, not return a transform of NaNs as if it had succeeded.
TEST(PointPair, InputWithoutAnyFitFails) {
    // Five copies of one pair have zero spread in both sets, so the scale, a ratio of spreads,
    // would be 0 / 0.
    std::vector<Pair> coincident(5, Pair(cv::Vec3d(1, 2, 3), cv::Vec3d(4, 5, 6)));
    std::vector<Pair> notANumber = Pairs(10, kMotion);
    notANumber[4].first[1] = std::nan("");
    const std::vector<FailureCase> cases = {
        {"scale of coincident points", [&] { Solve(coincident, true); }, "pointPair:cannotSolveTransform"},
        {"a coordinate that is not a number", [&] { Solve(notANumber, false); }, "pointPair:cannotSolveTransform"},
        {"coincident points, robust scale", [&] { Ransac(coincident, true, 1, 100, 0.99); },
         "pointPair:notEnoughInliers"},
    };
    ExpectFailures(cases);
    // Without scale, coincident points still give a finite (if arbitrary) rotation and the exact offset.
    const Transform rigid = Solve(coincident, false);
    EXPECT_LT(cv::norm(rigid.rotation * cv::Vec3d(1, 2, 3) + rigid.translation - cv::Vec3d(4, 5, 6)), 1e-12);
    // A pair that is not a number never counts as an inlier.
    const RansacResult robust = Ransac(notANumber, false, 0.01, 100, 0.99);
    // Ten pairs less the one at index 4 leave 9. Of the 120 ways to pick 3 pairs out of 10, 84
    // avoid that index, so 100 iterations are ample to draw a usable sample.
    EXPECT_EQ(robust.inliers.size(), 9u);
    ExpectNear(robust.transform, kMotion, 1e-9);
}

TEST(PointPair, RansacLogsItsSettingsAndResult) {
    Testing::LogCapture log;
    Ransac(Pairs(3, kMotion), true, 0.5, 10, 0.9);
    const std::vector<std::string> texts = log.Texts();
    ASSERT_EQ(texts.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rotation's digits that follow are left unchecked.
    EXPECT_EQ(texts[0].rfind("RANSAC point pair registration [solveScale: 1, maximumError: 0.5, "
                             "maximumIterations: 10, confidence: 0.9, inliers: 3/3, rotation: [",
                             0),
              0u)
        << texts[0];
    EXPECT_NE(texts[0].find(", scale: 1]"), std::string::npos) << texts[0];
}

TEST(PointPair, SampleModelMeasuresAndFits) {
    const std::vector<Pair> pairs = Pairs(5, kMotion);
    const PointPairRansac model(pairs, false);
    EXPECT_EQ(model.SampleCount(), 3);
    EXPECT_EQ(model.DataCount(), 5);
    // The list goes in with four entries and must come out with one, so Solve has to replace the
    // content and not append to it.
    std::vector<Transform> fits(4);
    model.Solve(fits, {4, 2, 0, 1, 3});
    ASSERT_EQ(fits.size(), 1u);
    ExpectNear(fits[0], kMotion, 1e-9);
    const Transform shifted{kMotion.rotation, kMotion.translation + cv::Vec3d(0, 3, 4), 1};
    // The pairs carry no noise, so the error is the added offset alone, as a squared distance: 3^2
    // + 4^2 = 25.
    EXPECT_NEAR(model.SquareError(shifted, 1), 25, 1e-9);

    const Problem problem(pairs[0], pairs[1], pairs[2]);
    EXPECT_LT(cv::norm(problem.firstCentroid - (pairs[0].first + pairs[1].first + pairs[2].first) / 3), 1e-12);
    EXPECT_NEAR(problem.secondSpread, problem.firstSpread, 1e-9);  // a rigid motion keeps the spread
}

} // namespace
} // namespace Kor::Geometry::Registration::PointPair
