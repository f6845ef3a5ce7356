/*
 * Checks the estimate of a turntable's angles and pose from the card poses of its captures.
 * Captures are synthesised from a known turntable pose, card pose and list of angles, and
 * PoseEstimator then has to recover the angles from the card poses alone. Constructing the
 * estimator does the work: it fills the caller's angle list and keeps the counts and pose averages
 * that the tests read afterwards. Recovered angles are relative to the first card found, so they
 * differ from the true ones by a constant.
 */
#include <climits>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Calibration/CalibrateTurntable.h"
#include "Kor/Core/Rotation.h"

namespace {

// Converts by multiplication: the estimator reports radians, while the tables here and RotateAxisZ
// use degrees.
constexpr double degree = 3.14159265358979323846 / 180;
constexpr double missing = NAN;  // a capture whose card was not found

const Kor::RigidTransform turntable(cv::Vec3d(-30 * degree, 4 * degree, 0), cv::Vec3d(15, -20, 500));
// The height above the turntable is zero, matching the convention the estimator is held to below.
const Kor::RigidTransform cardOnTurntable(cv::Vec3d(-85 * degree, 0, 10 * degree), cv::Vec3d(-40, 30, 0));

// The card poses of captures at the given turntable angles (degrees).
std::vector<Kor::Calibration::Object> Captures(const std::vector<double>& degrees) {
    std::vector<Kor::Calibration::Object> objects(degrees.size());
    for (std::size_t i = 0; i < degrees.size(); ++i) {
        // Such a capture keeps its default object, which the estimator has to treat as not found.
        if (std::isnan(degrees[i])) {
            continue;
        }
        // The order matters: the card is placed on the turntable, turned about the turntable's own
        // z axis, and only then moved in front of the camera.
        const Kor::RigidTransform card =
            turntable.Apply(Kor::RigidTransform(Kor::RotateAxisZ(degrees[i]), {})).Apply(cardOnTurntable);
        objects[i].rotation = Kor::RotationVector(card.rotation);
        objects[i].translation = card.translation;
        objects[i].found = true;
    }
    return objects;
}

TEST(TurntablePoseEstimator, LinksTheCapturesItCanReachAndSumsTheirTurns) {
    struct Case {
        const char* name;
        std::vector<double> captures;  // true angles, degrees
        bool reverse;
        std::vector<double> angles;    // expected, degrees; NaN where no angle is found
        int referenceIndex;
    };
    // Expected angles count from the reference, the first card found, and depend on the way round
    // it was reached. In the 2 degree case, the step from 80 to 81 is too small to link, so the
    // last three are reached backwards from 0: 340 becomes -20, 200 becomes -160 and 81 becomes
    // -279. In the sweep from -60, the step from -30 to 0 across the gap counts as 30, so the true
    // 0 becomes 60. With no card found the reference stays INT_MAX.
    const Case cases[] = {
        {"no card found", {missing, missing}, false, {missing, missing}, INT_MAX},
        {"one card found", {missing, 30, missing}, false, {missing, 0, missing}, 1},
        {"every step in range: one walk right, angles beyond a half turn unwrapped",
         {0, 30, 60, 90, 120, 150, 180, 210}, false, {0, 30, 60, 90, 120, 150, 180, 210}, 0},
        {"reversed turntable: the angles change sign", {0, 30, 60, 90}, true, {0, -30, -60, -90}, 0},
        {"first card missing: the reference is the first found", {missing, 10, 50, 90}, false, {missing, 0, 40, 80}, 1},
        {"a missing card between: the last capture is linked leftwards from the first",
         {0, 40, missing, -40}, false, {0, 40, missing, -40}, 0},
        {"the same reversed", {0, 40, missing, -40}, true, {0, -40, missing, 40}, 0},
        {"the first link leftwards", {0, missing, missing, -40}, false, {0, missing, missing, -40}, 0},
        {"a turn below 2 degrees: reached from the other side",
         {0, 20, 40, 60, 80, 81, 200, 340}, false, {0, 20, 40, 60, 80, -279, -160, -20}, 0},
        {"a sweep that does not go round: the step across its gap is taken the way the table turned",
         {-60, -45, -30, missing, 0, 15, 30, 45, 60}, false, {0, 15, 30, missing, 60, 75, 90, 105, 120}, 0},
        {"the same reversed", {-60, -45, -30, missing, 0, 15, 30, 45, 60}, true,
         {0, -15, -30, missing, -60, -75, -90, -105, -120}, 0},
        {"a half turn between two captures cannot be linked", {0, 180}, false, {0, missing}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Kor::Calibration::Object> objects = Captures(c.captures);
        // Must be as long as the object list; the estimator writes one result per capture into it.
        std::vector<Kor::Calibration::TurntableAngle> angles(objects.size());
        const Kor::Calibration::PoseEstimator estimator(objects, angles, c.reverse);

        int expectedFound = 0;
        for (std::size_t i = 0; i < angles.size(); ++i) {
            SCOPED_TRACE("capture " + std::to_string(i));
            const bool found = !std::isnan(c.angles[i]);
            expectedFound += found;
            EXPECT_EQ(angles[i].found, found);
            // A capture that could not be linked keeps the angle 0, so only its found flag tells
            // it from the reference.
            EXPECT_NEAR(angles[i].angle, found ? c.angles[i] * degree : 0.0, 1e-9);
        }
        EXPECT_EQ(estimator.foundCount, expectedFound);
        EXPECT_EQ(estimator.referenceIndex, c.referenceIndex);
        // A pose needs a turn between at least two linked captures. The reference alone counts as
        // found but yields no pose.
        EXPECT_EQ(estimator.turntablePoses.Empty(), expectedFound < 2);
        EXPECT_EQ(estimator.objectPoses.Empty(), expectedFound < 2);
    }
}

TEST(TurntablePoseEstimator, AveragesATurntablePoseThatReproducesEveryCapture) {
    const std::vector<double> truth = {-60, -45, -30, -15, 0, 15, 45, 60};
    std::vector<Kor::Calibration::Object> objects = Captures(truth);
    std::vector<Kor::Calibration::TurntableAngle> angles(objects.size());
    const Kor::Calibration::PoseEstimator estimator(objects, angles, false);
    // Stops here on failure, since the poses read next rest on the linked captures.
    ASSERT_EQ(estimator.foundCount, 8);

    cv::Vec3d rotation, translation, cardRotation, cardTranslation;
    estimator.turntablePoses.GetPose(rotation, translation);
    estimator.objectPoses.GetPose(cardRotation, cardTranslation);
    // Sliding the turntable pose along its axis and the card back by as much leaves every capture
    // unchanged, so the height is undetermined; the estimator fixes it at exactly 0.
    EXPECT_EQ(cardTranslation[2], 0.0);
    const Kor::RigidTransform T(rotation, translation), O(cardRotation, cardTranslation);
    // The poses are not compared with the true ones: the angles start at 0 for the capture at -60
    // degrees, and the card pose absorbs that constant turn. Only the composed card poses are
    // comparable.
    for (std::size_t i = 0; i < truth.size(); ++i) {
        SCOPED_TRACE("capture " + std::to_string(i));
        const Kor::RigidTransform card = T.Apply(Kor::RigidTransform(Kor::RotateAxisZ(angles[i].angle / degree), {})).Apply(O);
        const Kor::RigidTransform expected(objects[i].rotation, objects[i].translation);
        EXPECT_LT(cv::norm(card.rotation - expected.rotation), 1e-9);
        EXPECT_LT(cv::norm(card.translation - expected.translation), 1e-6);
    }
}

TEST(TurntablePoseEstimator, OrdersCandidatesByTheirDistanceAlone) {
    using Pair = Kor::Calibration::PoseEstimator::SolvePair;
    // The third value is a signed distance and its size alone decides: 1 comes before -2. Equal
    // sizes compare false both ways, whatever the sign or the two indexes.
    EXPECT_TRUE((Pair{0, 0, 1} < Pair{0, 0, -2}));
    EXPECT_TRUE((Pair{0, 0, -1} < Pair{0, 0, 2}));
    EXPECT_FALSE((Pair{5, 4, 1} < Pair{7, 0, -1}));
    EXPECT_FALSE((Pair{7, 0, -1} < Pair{5, 4, 1}));
}

} // namespace
