/*
 * Checks the calibration of a turntable from views of a card that stands on it and is captured at
 * several turns. TurntableRig makes the synthetic observations, Calibrate runs the library on them
 * and gathers its outputs, and small helpers read the turning axis out of the resulting poses. The
 * results are held against the known truth, an independent estimate made with OpenCV, a repeated
 * run, many noisy replicas and finally corners detected in rendered images. Two tests cover
 * failures: bad input must leave the outputs untouched, while a badly placed card is reported only
 * after the calibration has been stored.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Calibration/CalibrateTurntable.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Calibration/Internal/CardToCamera.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Support/RenderedCard.h"
#include "Support/SyntheticCalibration.h"

namespace {

using namespace Kor::Calibration;
using Kor::Testing::CardEdges;
using Kor::Testing::SyntheticRig;
using Kor::Testing::SyntheticRigOptions;
using Kor::Testing::TurntableCaptures;

constexpr double pi = 3.14159265358979323846;
// The position in this list is the capture's object index in the observations. ExpectedDegrees
// assumes the even steps of 15 degrees, so the two have to change together.
const std::vector<double> captureAngles = {-60, -45, -30, -15, 0, 15, 30, 45, 60};
// An index, not an angle: it stands for the capture at -15 degrees, or +15 degrees once the list
// is reversed.
constexpr int missingCapture = 3;

// The card captured at -60 to +60 degrees in 15 degree steps, one capture missing, with the
// table turning forward (anticlockwise seen from above) or backward.
SyntheticRig TurntableRig(unsigned seed = 7, bool backward = false, const TurntableCaptures& change = {}) {
    SyntheticRigOptions options;
    options.seed = seed;
    TurntableCaptures captures = change;
    // The defaults are filled in only when the caller gave no angles. A caller with angles of its
    // own therefore gets exactly the missing captures it names, and a card pose set in the
    // argument is kept either way.
    if (captures.angles.empty()) {
        captures.angles = captureAngles;
        captures.missing = {missingCapture};
    }
    // Only the order of the angles is turned round, so capture 0 is then at +60 degrees and each
    // further capture lies 15 degrees lower.
    if (backward) {
        std::reverse(captures.angles.begin(), captures.angles.end());
    }
    return Kor::Testing::MakeSyntheticRig(options, captures);
}

// Built on first use and then shared by the tests of this file. It is const, so a test that wants
// to damage the rig has to work on a copy.
const SyntheticRig& Rig() {
    static const SyntheticRig rig = TurntableRig();
    return rig;
}

// The third column of the rotation matrix is where the turntable's z axis, about which it turns,
// points in the world.
cv::Vec3d Axis(const Kor::Pose& pose) {
    const cv::Matx33d R = Kor::RotationMatrix(pose.rotation);
    return {R(0, 2), R(1, 2), R(2, 2)};
}

// The turntable axis in card coordinates: how the card stands on the table. Unlike the axis in
// the world it does not share the error of the cameras' frame.
cv::Vec3d AxisOnCard(const Kor::Pose& cardOnTurntable) {
    // A row instead of a column, because the inverse of a rotation is its transpose: the third row
    // is the turntable's z axis seen from the card.
    const cv::Matx33d R = Kor::RotationMatrix(cardOnTurntable.rotation);
    return {R(2, 0), R(2, 1), R(2, 2)};
}

// Gives 0 to 180 degrees, so an axis pointing the opposite way counts as 180 and not as equal.
// Rounding can push the cosine of two parallel vectors just past 1, where acos returns NaN; the
// clamp prevents that. Neither vector may have zero length.
double AngleBetweenDegrees(const cv::Vec3d& a, const cv::Vec3d& b) {
    return std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0)) * 180 / pi;
}

// The outputs of one calibration.
struct Result {
    // The turntable pose leads from the turntable to the world and the card pose from the card to
    // the turntable. Together with the angle of a capture they give the card's place in the world.
    Kor::Pose turntable, card;
    std::vector<TurntableAngle> angles;
    std::vector<Camera> cameras;
    std::vector<std::string> progress;
};

// moveOrigin chooses between the two forms of the call: with the card's edges, the origin is moved
// onto the turntable surface; without them, it stays level with the card origin. An exception
// passes through and the partial result is lost, so the tests of failures call the library
// directly.
Result Calibrate(const SyntheticRig& rig, bool reverse, bool moveOrigin = true) {
    Result result;
    result.cameras = rig.StartCameras();
    const auto progress = [&result](const std::string& step) { result.progress.push_back(step); };
    const CardEdges edges;
    if (moveOrigin) {
        CalibrateTurntable(result.turntable, result.card, result.angles, result.cameras, rig.observations, reverse,
                           edges.left, edges.right, edges.top, edges.bottom, progress);
    } else {
        CalibrateTurntable(result.turntable, result.card, result.angles, result.cameras, rig.observations, reverse,
                           progress);
    }
    return result;
}

// Capture i lies 15·i degrees from the first. Reversed, the angles count the other way round:
// 360 − 15·i.
double ExpectedDegrees(std::size_t capture, bool negative) {
    // Capture 4 is expected at 60 degrees, or at 300 when reversed. Capture 0 is kept at 0 in both
    // cases, as 360 − 0 would give 360 for the same position.
    const double turn = 15.0 * static_cast<double>(capture);
    return negative && turn > 0 ? 360 - turn : turn;
}

TEST(CalibrateTurntable, RecoversAnglesAxisAndTheTurntableSurface) {
    const Kor::Pose truth = Kor::Testing::SyntheticTurntable();
    const CardEdges edges;
    // Without reverse, the axis is the one about which the captures turn in the positive sense;
    // with it, the opposite one. A table turning backward with reverse set therefore still has its
    // axis pointing up, and its angles count down from 360.
    const struct {
        const char* name;
        bool backward;
        bool reverse;
        double axisSign;  // +1: the axis points up out of the table, the way the turns are positive
        double lift;      // the card origin's height above the edge taken as the surface
    } cases[] = {
        {"turning forward", false, false, 1, edges.bottom},
        {"turning backward, reversed", true, true, 1, edges.bottom},
        {"turning forward, reversed: the axis points down, the top edge seems to rest", false, true, -1, -edges.top},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SyntheticRig rig = TurntableRig(7, c.backward);
        const Result result = Calibrate(rig, c.reverse);

        ASSERT_EQ(result.angles.size(), captureAngles.size());
        for (std::size_t i = 0; i < captureAngles.size(); ++i) {
            SCOPED_TRACE("capture " + std::to_string(i));
            // A missing capture keeps its place in the list, marked as not found and with angle 0,
            // so that list positions and capture indexes stay the same.
            const bool found = static_cast<int>(i) != missingCapture;
            EXPECT_EQ(result.angles[i].found, found);
            EXPECT_NEAR(result.angles[i].angle, found ? ExpectedDegrees(i, c.reverse) : 0.0, 0.05);
        }
        // The first capture defines the zero of the angles, so it must be 0 exactly and not just
        // within the tolerance.
        EXPECT_EQ(result.angles[0].angle, 0.0);
        EXPECT_LT(AngleBetweenDegrees(AxisOnCard(result.card), c.axisSign * AxisOnCard(Kor::Testing::SyntheticCardOnTurntable())),
                  0.05);
        // In the world the axis and the surface carry the error of the cameras' frame as well.
        EXPECT_LT(AngleBetweenDegrees(Axis(result.turntable), c.axisSign * Axis(truth)), 0.15);
        EXPECT_NEAR(result.card.translation[2], c.lift, 0.3);
        // With the axis pointing down, the surface is taken at the card's top edge instead of its
        // bottom edge, which moves the origin up by the height of the card. If the bottom edge
        // were at 195 and the top edge at -15, the shift along the true axis would be 210.
        const double surfaceShift = c.axisSign > 0 ? 0.0 : edges.bottom - edges.top;
        EXPECT_NEAR((result.turntable.translation - truth.translation).dot(Axis(truth)), surfaceShift, 1.0);
        // Every capture's card pose follows from the turntable model.
        for (std::size_t i = 0; i < captureAngles.size(); ++i) {
            if (!result.angles[i].found) {
                continue;
            }
            // Puts the three outputs back together into the card's world pose. This catches errors
            // that the separate checks cannot see, such as an angle and an axis whose signs do not
            // belong together, and it holds for the flipped axis too.
            const Kor::RigidTransform card =
                Internal::TurntableCardToWorld(result.turntable, result.card, result.angles[i].angle);
            EXPECT_LT(Kor::Testing::RotationDifferenceDegrees(Kor::RotationVector(card.rotation), rig.objects[i].rotation),
                      0.15);
            EXPECT_LT(cv::norm(card.translation - rig.objects[i].translation), 1.0);
        }
        ASSERT_FALSE(result.progress.empty());
        // The cameras have to be refined before the turntable, whose model is fitted to their
        // poses.
        EXPECT_EQ(result.progress.front(), "Refine cameras");
        EXPECT_EQ(result.progress.back(), "Refine turntable");
    }
}

TEST(CalibrateTurntable, SevenArgumentFormLeavesTheOriginAtTheCardOrigin) {
    const Result seven = Calibrate(Rig(), false, false);
    const Result eleven = Calibrate(Rig(), false, true);
    EXPECT_EQ(seven.card.translation[2], 0.0);
    const double shift = eleven.card.translation[2];
    // Moving the origin must not move the card: what the card gains in height along the axis, the
    // turntable origin loses along the same axis. A card origin 195 above the surface means an
    // origin 195 further down.
    const cv::Vec3d moved = seven.turntable.translation - shift * Axis(seven.turntable);
    EXPECT_LT(cv::norm(moved - eleven.turntable.translation), 1e-9);
    for (std::size_t i = 0; i < seven.angles.size(); ++i) {
        // The shift runs along the axis, so it cannot affect the angles, and they must agree
        // exactly.
        EXPECT_EQ(seven.angles[i].angle, eleven.angles[i].angle);
    }
}

TEST(CalibrateTurntable, EqualInputGivesBitIdenticalOutput) {
    const Result first = Calibrate(Rig(), false);
    // Move the heap on, so that the second run's blocks land at other addresses.
    std::vector<std::unique_ptr<double[]>> ballast;
    for (int i = 1; i < 200; ++i) {
        // Blocks of 13 to 2587 doubles, held until the end of the test so that the second run
        // cannot simply be given the same memory again.
        ballast.emplace_back(new double[static_cast<std::size_t>(i) * 13]);
    }
    const Result second = Calibrate(Rig(), false);
    // No tolerance anywhere in these comparisons: one differing digit means that the result
    // depends on something other than the input.
    EXPECT_EQ(first.turntable.rotation, second.turntable.rotation);
    EXPECT_EQ(first.turntable.translation, second.turntable.translation);
    EXPECT_EQ(first.card.rotation, second.card.rotation);
    EXPECT_EQ(first.card.translation, second.card.translation);
    for (std::size_t i = 0; i < first.angles.size(); ++i) {
        EXPECT_EQ(first.angles[i].angle, second.angles[i].angle) << i;
    }
    for (std::size_t c = 0; c < first.cameras.size(); ++c) {
        EXPECT_EQ(first.cameras[c].translation, second.cameras[c].translation) << c;
        EXPECT_EQ(first.cameras[c].radialDistortion, second.cameras[c].radialDistortion) << c;
        EXPECT_EQ(first.cameras[c].focusParameters.at(500).focalLength,
                  second.cameras[c].focusParameters.at(500).focalLength) << c;
    }
}

// An estimate that shares nothing with ours: OpenCV calibrates camera 0 alone and places the
// card of every capture by solvePnP; the turns between the card poses give the axis and angles.
TEST(CalibrateTurntable, AgreesWithAnAxisFitToOpenCvCardPoses) {
    const SyntheticRig& rig = Rig();
    std::vector<std::vector<cv::Point3f>> cardPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
    // Maps the position among the captures that have points back to the capture index. With
    // capture 3 missing, position 3 is capture 4.
    std::vector<std::size_t> captures;
    for (std::size_t i = 0; i < captureAngles.size(); ++i) {
        std::vector<cv::Point3f> card;
        std::vector<cv::Point2f> image;
        for (const Observation& o : rig.observations) {
            if (o.camera == 0 && o.object == static_cast<int>(i)) {
                card.emplace_back(cv::Point3d(o.objectPoint));
                image.emplace_back(cv::Point2d(o.imagePoint));
            }
        }
        // A capture without points is left out altogether, because OpenCV does not accept an empty
        // view.
        if (!card.empty()) {
            cardPoints.push_back(card);
            imagePoints.push_back(image);
            captures.push_back(i);
        }
    }
    cv::Mat K, distortion;
    std::vector<cv::Mat> rvecs, tvecs;
    cv::calibrateCamera(cardPoints, imagePoints, rig.truth[0].resolution, K, distortion, rvecs, tvecs,
                        cv::CALIB_RATIONAL_MODEL | cv::CALIB_USE_LU);
    std::vector<cv::Matx33d> rotations;
    for (std::size_t k = 0; k < captures.size(); ++k) {
        cv::Vec3d rvec, tvec;
        ASSERT_TRUE(cv::solvePnP(cardPoints[k], imagePoints[k], K, distortion, rvec, tvec));
        rotations.push_back(Kor::RotationMatrix(rvec));
    }
    // Axis fit: the turns from the first capture, weighted by their angles.
    cv::Vec3d axis(0, 0, 0);
    std::vector<double> turns;
    for (std::size_t k = 0; k < captures.size(); ++k) {
        // The turn from the first capture to capture k, in camera 0 coordinates; the way the card
        // stands on the table cancels out. The vector's direction is the axis and its length the
        // angle in radians, so the sum gives large turns, which show the axis best, more weight.
        // The turns reach 120 degrees at most; beyond 180 the vector would flip to the opposite
        // axis.
        const cv::Vec3d r = Kor::RotationVector(rotations[k] * rotations[0].t());
        axis += r;
        turns.push_back(cv::norm(r) * 180 / pi);
    }
    axis /= cv::norm(axis);

    const Result result = Calibrate(rig, false);
    // The OpenCV axis is in camera 0 coordinates and ours in world coordinates. Comparing them
    // directly relies on camera 0 having no rotation in the world.
    EXPECT_LT(AngleBetweenDegrees(Axis(result.turntable), axis), 0.1);
    for (std::size_t k = 0; k < captures.size(); ++k) {
        // The length of a rotation vector has no sign, so this comparison works only because the
        // captures turn forward from the first one.
        EXPECT_NEAR(result.angles[captures[k]].angle, turns[k], 0.1) << "capture " << captures[k];
    }
}

TEST(CalibrateTurntable, NoisyReplicasStayWithinTheTolerances) {
    const Kor::Pose truth = Kor::Testing::SyntheticTurntable();
    const cv::Vec3d truthOnCard = AxisOnCard(Kor::Testing::SyntheticCardOnTurntable());
    double worstAngle = 0, worstAxis = 0, worstWorldAxis = 0, worstLift = 0, sumAngle2 = 0, sumAxis2 = 0;
    int angleCount = 0;
    constexpr int replicas = 30;
    // The replicas differ only in the seed, 101 to 130, and each is built and calibrated from
    // scratch.
    for (unsigned seed = 101; seed < 101 + replicas; ++seed) {
        const Result result = Calibrate(TurntableRig(seed), false);
        for (std::size_t i = 0; i < captureAngles.size(); ++i) {
            if (result.angles[i].found) {
                // A plain difference is enough, with no wrapping at 360: the first angle is
                // exactly 0 and the others lie between 15 and 120 degrees, far from the jump.
                const double error = result.angles[i].angle - ExpectedDegrees(i, false);
                worstAngle = std::max(worstAngle, std::abs(error));
                sumAngle2 += error * error;
                ++angleCount;
            }
        }
        const double axis = AngleBetweenDegrees(AxisOnCard(result.card), truthOnCard);
        worstAxis = std::max(worstAxis, axis);
        sumAxis2 += axis * axis;
        worstWorldAxis = std::max(worstWorldAxis, AngleBetweenDegrees(Axis(result.turntable), Axis(truth)));
        worstLift = std::max(worstLift, std::abs(result.card.translation[2] - CardEdges().bottom));
    }
    // Printed whether the test passes or not, so that a loss of accuracy can be seen before it
    // reaches a limit. The limits themselves apply to the worst replica, not to the rms.
    std::cout << "Over " << replicas << " noisy replicas: angle error rms " << std::sqrt(sumAngle2 / angleCount)
              << ", max " << worstAngle << " degrees; axis on the card rms " << std::sqrt(sumAxis2 / replicas)
              << ", max " << worstAxis << " degrees; axis in the world max " << worstWorldAxis
              << " degrees; card height above the surface max error " << worstLift << std::endl;
    EXPECT_LT(worstAngle, 0.05);
    EXPECT_LT(worstAxis, 0.05);
    EXPECT_LT(worstWorldAxis, 0.15);
    EXPECT_LT(worstLift, 0.3);
}

// Cameras calibrated before, every intrinsic held: a single capture, or a card turning in its own
// plane, cannot calibrate them, and the turntable's own checks are what these cases are about.
std::vector<Camera> CalibratedCameras(const SyntheticRig& rig) {
    // Starts from the true cameras, so that the values being held are the right ones and an error
    // can only come from the turntable part.
    std::vector<Camera> cameras = rig.truth;
    for (Camera& camera : cameras) {
        camera.flags = 0x3F0;
        camera.focusParameters.at(500).flags = 0xF;
    }
    return cameras;
}

// Inputs that must end in a clean error, never an abort.
TEST(CalibrateTurntable, FailsCleanly) {
    // Builds a change that keeps only the listed captures. The inner function holds its own copy
    // of the list, since it runs long after this call has returned.
    const auto onlyCaptures = [](std::vector<int> keep) {
        return [keep](SyntheticRig& rig) {
            std::vector<Observation> kept;
            for (const Observation& o : rig.observations) {
                if (std::find(keep.begin(), keep.end(), o.object) != keep.end()) {
                    kept.push_back(o);
                }
            }
            rig.observations = kept;
        };
    };
    const std::string notEnough = "Not enough calibration objects were found.  At least 2 objects are required.";
    // Each change damages one thing in an otherwise intact rig. The two named cases must give the
    // exact text, because too small a turn is treated like too few cards; for the others any
    // exception will do, as long as there is one.
    const struct {
        const char* name;
        std::function<void(SyntheticRig&)> damage;
        std::string message;  // empty: any error that is not an abort
    } cases[] = {
        {"one card pose", onlyCaptures({4}), notEnough},
        {"two card poses 1 degree apart", [](SyntheticRig& rig) {
             // Replaces the whole rig instead of editing it: two captures at 0 and 1 degree, none
             // missing.
             rig = TurntableRig(7, false, {{0, 1}, {}, {}});
         }, notEnough},
        {"camera index past the end", [](SyntheticRig& rig) { rig.observations[10].camera = 2; }, ""},
        {"negative camera index", [](SyntheticRig& rig) { rig.observations[10].camera = -3; }, ""},
        {"huge capture index", [](SyntheticRig& rig) { rig.observations[10].object = 2147483647; }, ""},
        {"negative capture index", [](SyntheticRig& rig) { rig.observations[10].object = -1; }, ""},
        {"focus without an entry", [](SyntheticRig& rig) { rig.observations[10].focus = 501; }, ""},
        {"image point not a number", [](SyntheticRig& rig) { rig.observations[10].imagePoint[1] = std::numeric_limits<double>::quiet_NaN(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the damage is done in place and the shared rig has to stay intact for
        // the other cases and tests.
        SyntheticRig rig = Rig();
        c.damage(rig);
        // Recognisable values in the outputs, so that the checks at the end can tell whether a
        // failed call has written to them. A failure must leave the turntable, card and angles as
        // they were.
        Kor::Pose turntable{{1, 2, 3}, {4, 5, 6}}, card{{7, 8, 9}, {10, 11, 12}};
        std::vector<TurntableAngle> angles = {{42, true}};
        std::vector<Camera> cameras = CalibratedCameras(rig);
        std::string message = "no exception";
        try {
            CalibrateTurntable(turntable, card, angles, cameras, rig.observations, false, {});
        } catch (const Kor::Exception& error) {
            message = error.Message();
        } catch (const std::exception& error) {
            // The prefix keeps a standard exception from matching one of the named texts, while it
            // still counts as an error where any is accepted.
            message = std::string("standard error: ") + error.what();
        }
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_NE(message, "no exception");
        }
        // The size has to be right before the first entry is read, as a failed call might also
        // have emptied or resized the list.
        ASSERT_EQ(angles.size(), 1u);
        EXPECT_EQ(angles[0].angle, 42);
        EXPECT_EQ(turntable.rotation, cv::Vec3d(1, 2, 3));
        EXPECT_EQ(card.translation, cv::Vec3d(10, 11, 12));
    }
}

TEST(CalibrateTurntable, RefusesACardPlacementThatDoesNotShowTheSurface) {
    const std::string tooFlat = "The calibration card is lying too flat on the turntable.  Place the calibration card "
                                "at a minium angle of 45 degrees with the turntable.";
    const std::string notAligned = "The calibration card's edge is not well aligned with the turntable surface.  Place "
                                   "the calibration card so that one of the card's edges is aligned with the turntable "
                                   "surface.";
    // The first card leans so far back that it almost lies on the table. The second stands upright
    // but is turned in its own plane: the right-hand factor acts first, about the card's normal,
    // and leaves the lower edge 5 degrees off the surface.
    const struct {
        const char* name;
        cv::Matx33d card;
        std::string message;
    } cases[] = {
        {"leaning back, normal 20 degrees from the axis", Kor::RotateAxisX(-20), tooFlat},
        {"turned 5 degrees about its normal", Kor::RotateAxisX(-90) * Kor::RotateAxisZ(5), notAligned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurntableCaptures captures;
        captures.angles = captureAngles;
        captures.missing = {missingCapture};
        // Only the rotation differs from case to case; the card origin stays at the same place
        // above the table.
        captures.cardOnTurntable = Kor::Pose{Kor::RotationVector(c.card), {-110, 0, 195}};
        const SyntheticRig rig = TurntableRig(7, false, captures);
        Result result;
        result.cameras = CalibratedCameras(rig);
        const CardEdges edges;
        // The refusal comes after the calibration itself has succeeded, so the outputs are
        // expected to be filled although the call throws. That is the opposite of FailsCleanly,
        // and the reason why the result is declared outside the try block.
        try {
            CalibrateTurntable(result.turntable, result.card, result.angles, result.cameras, rig.observations, false,
                               edges.left, edges.right, edges.top, edges.bottom, {});
            ADD_FAILURE() << "no exception";
        } catch (const Kor::Exception& error) {
            EXPECT_EQ(error.Message(), c.message);
        }
        // The finished calibration, the origin where the card origin is.
        EXPECT_EQ(result.card.translation[2], 0.0);
        ASSERT_EQ(result.angles.size(), captureAngles.size());
        // Capture 8 is at +60 degrees and the first at -60, which makes 120.
        EXPECT_NEAR(result.angles[8].angle, 120, 0.05);
    }
}

// The whole way from images: the card rendered into both cameras at every capture, its corners
// detected, the cameras and the turntable calibrated from the detections.
TEST(CalibrateTurntable, CalibratesFromRenderedImages) {
    const Card card(cv::Size(11, 9), 20, 15, 10, 10, 10, 15, 0);
    Kor::Testing::RenderedCard rendered(card);
    const Kor::Pose turntablePose = Kor::Testing::SyntheticTurntable();
    const Kor::Pose cardPose = Kor::Testing::SyntheticCardOnTurntable();
    // The renderer's cameras have no distortion.
    std::vector<Camera> truth = Rig().truth;
    for (Camera& camera : truth) {
        camera.radialDistortion = cv::Vec6d::all(0);
        camera.focusParameters.at(500).tangentialDistortion = cv::Vec2d(0, 0);
    }
    std::vector<Observation> observations;
    // Goes up by one with every rendered image, so no two images share a seed, while a repeated
    // run renders the same ones again.
    unsigned seed = 1;
    for (std::size_t i = 0; i < captureAngles.size(); ++i) {
        if (static_cast<int>(i) == missingCapture) {
            continue;
        }
        const Kor::RigidTransform cardToWorld = Internal::TurntableCardToWorld(turntablePose, cardPose, captureAngles[i]);
        for (std::size_t c = 0; c < truth.size(); ++c) {
            // A camera's pose leads from the camera to the world. Inverted it leads from the world
            // to the camera, and applied to the card's world pose it gives the card as this camera
            // sees it.
            const Kor::RigidTransform cardToCamera =
                Kor::RigidTransform(truth[c].rotation, truth[c].translation).Invert().Apply(cardToWorld);
            const FocusParameters& entry = truth[c].focusParameters.at(500);
            const cv::Matx33d K(entry.focalLength[0], 0, entry.principalPoint[0], 0, entry.focalLength[1],
                                entry.principalPoint[1], 0, 0, 1);
            const cv::Mat image =
                rendered.Render(K, cardToCamera.rotation, cardToCamera.translation, truth[c].resolution, seed++);
            // A detected corner brings its position on the card along with its position in the
            // image, so a card that is only partly detected still gives correctly paired points.
            for (const CardCorner& corner : card.DetectCorners(image, CreateDetectorParameters())) {
                Observation observation;
                observation.camera = static_cast<int>(c);
                observation.focus = 500;
                observation.object = static_cast<int>(i);
                observation.imagePoint = cv::Vec2d(corner.imagePoint.x, corner.imagePoint.y);
                observation.objectPoint = cv::Vec3d(corner.objectPoint.x, corner.objectPoint.y, corner.objectPoint.z);
                observations.push_back(observation);
            }
        }
    }
    // Eight captures in two cameras with 60 corners each make 960. This guards against a detector
    // that finds next to nothing, which would otherwise look like a calibration error further
    // down.
    ASSERT_GT(observations.size(), 8u * 2 * 60);

    // The denominator of the rational model held: with no distortion to find, numerator and
    // denominator would cancel along a flat valley.
    Result result;
    result.cameras = Rig().StartCameras();
    for (Camera& camera : result.cameras) {
        camera.flags = FIX_K4 | FIX_K5 | FIX_K6;
    }
    CalibrateTurntable(result.turntable, result.card, result.angles, result.cameras, observations, false,
                       card.LeftEdge(), card.RightEdge(), card.TopEdge(), card.BottomEdge(), {});
    // The angles may be off by 0.1 degrees here, twice the limit for the synthetic points, because
    // the corners now carry the errors of rendering and detection.
    for (std::size_t i = 0; i < captureAngles.size(); ++i) {
        SCOPED_TRACE("capture " + std::to_string(i));
        const bool found = static_cast<int>(i) != missingCapture;
        EXPECT_EQ(result.angles[i].found, found);
        EXPECT_NEAR(result.angles[i].angle, found ? ExpectedDegrees(i, false) : 0.0, 0.1);
    }
    EXPECT_LT(AngleBetweenDegrees(AxisOnCard(result.card), AxisOnCard(cardPose)), 0.1);
    // The card stands on its bottom edge, so the height of its origin above the surface is the
    // distance to that edge, here taken from the card itself.
    EXPECT_NEAR(result.card.translation[2], card.BottomEdge(), 0.5);
}

} // namespace
