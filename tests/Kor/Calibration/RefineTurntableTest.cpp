/*
 * Tests the refinement of a turntable rig, in which one card pose, one turntable pose and a known
 * angle per capture replace the free object poses. The first tests work the residuals and the
 * rigid transform by hand. The rest refine a synthetic rig in place and compare it with the truth
 * or with a copy taken beforehand. A card point passes through the card pose, the turn about the
 * turntable's z axis, the turntable pose and the camera pose before it is projected. Angles are
 * inputs that the solver must not change.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include <ceres/jet.h>
#include <gtest/gtest.h>

#include "Kor/Calibration/Internal/RefineTurntable.h"
#include "Kor/Calibration/Internal/RefineTurntableBlocks.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Support/HeldValues.h"
#include "Support/LogCapture.h"
#include "Support/SyntheticCalibration.h"

namespace {

using namespace Kor::Calibration;
namespace Blocks = Kor::Calibration::Internal::Turntable;
using Kor::Testing::ExpectHolds;
using Kor::Testing::Held;

constexpr double pi = 3.14159265358979323846;

// The four residual kinds that read the camera's values from its twelve-value array, and the
// one that takes them as separate pose and radial blocks, all on one observation.
struct WorkedCase {
    const char* name;
    // Rotation vector, then translation x and y. There is no z, because a height along the turning
    // axis can be moved into the turntable's own translation.
    double card[5];
    // In radians.
    double angle;
    double cameraTranslationX;
    double pixel[2];  // the projection; the observed point is (64, 49)
};

// For the quarter turn, the point (1, 0, 0) moves by the card's 0.5 to (1.5, 0, 0), turns to (0,
// 1.5, 0) and lies 100 in front of the camera. With a focal length of 100 it lands at 64 + 0 and
// 48 + 1.5 = 49.5. Moving the camera translation by 10 adds 100 * 10 / 100 = 10 pixels to the
// first coordinate. The residual is this projection minus the observed point, so here it is (0,
// 0.5).
TEST(TurntableResiduals, EveryKindProjectsThroughTheTurntableModel) {
    const WorkedCase cases[] = {
        {"quarter turn", {0, 0, 0, 0.5, 0}, pi / 2, 0, {64, 49.5}},
        {"no turn", {0, 0, 0, 0.5, 0}, 0, 0, {65.5, 48}},
        {"card turned on the turntable", {0, 0, pi / 2, 0.5, 0}, 0, 0, {64.5, 49}},
        {"camera moved", {0, 0, 0, 0.5, 0}, pi / 2, 10, {74, 49.5}},
    };
    const double observed[2] = {64, 49};
    const double cardPoint[3] = {1, 0, 0};
    const double turntable[6] = {0, 0, 0, 0, 0, 100};
    const double intrinsics[6] = {100, 1, 64, 48, 0, 0};
    for (const WorkedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The layout is rotation, translation, then the six radial coefficients, so the radial
        // block starts at position 6.
        const double camera[12] = {0, 0, 0, c.cameraTranslationX, 0, 0, 0, 0, 0, 0, 0, 0};
        const double* radial = camera + 6;
        const double expected[2] = {c.pixel[0] - observed[0], c.pixel[1] - observed[1]};
        // What stands in braces is constant for that kind, and what stands in the call is a block
        // the solver may vary. All five must give the same residual for the same values, since
        // they differ just in that split.
        const std::function<void(double*)> kinds[] = {
            [&](double* r) { Blocks::FixedCameraResidual{observed, cardPoint, camera, intrinsics}(c.card, &c.angle, turntable, r); },
            [&](double* r) { Blocks::FixedCameraIntrinsicsResidual{observed, cardPoint, intrinsics, radial}(c.card, &c.angle, turntable, camera, r); },
            [&](double* r) { Blocks::FixedCameraExtrinsicsAndRadialDistortionResidual{observed, cardPoint, camera}(c.card, &c.angle, turntable, intrinsics, r); },
            [&](double* r) { Blocks::FixedCameraExtrinsicsResidual{observed, cardPoint, camera}(c.card, &c.angle, turntable, radial, intrinsics, r); },
            [&](double* r) { Blocks::GeneralResidual{observed, cardPoint}(c.card, &c.angle, turntable, camera, intrinsics, r); },
        };
        for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
            // Starting from NaN makes the comparison fail if a kind leaves a residual unwritten.
            double residual[2] = {NAN, NAN};
            kinds[kind](residual);
            EXPECT_NEAR(residual[0], expected[0], 1e-12) << "kind " << kind;
            EXPECT_NEAR(residual[1], expected[1], 1e-12) << "kind " << kind;
        }
    }
}

TEST(TurntableResiduals, RotatesByTheFirstOrderFormulaNearZero) {
    using Jet = ceres::Jet<double, 2>;
    // For a small rotation w the result is p + w × p. With w = (1e-9, 0, 0) and p = (0, 1, 0) the
    // cross product is (0, 0, 1e-9). The general formula divides by the rotation's length, which
    // breaks down at zero.
    const struct {
        const char* name;
        double rotation[3];
        double expected[3];
    } cases[] = {
        {"tiny rotation: first order", {1e-9, 0, 0}, {0, 1, 1e-9}},
        {"quarter turn about x", {pi / 2, 0, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double pose[6] = {c.rotation[0], c.rotation[1], c.rotation[2], 0, 0, 0};
        const double point[3] = {0, 1, 0};
        double result[3];
        Internal::RigidTransform(pose, point, result);
        // Plain pose values applied to a point of dual numbers give the same values.
        const Jet dualPoint[3] = {Jet(0, 0), Jet(1, 1), Jet(0)};
        Jet dualResult[3];
        Internal::RigidTransform(pose, dualPoint, dualResult);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(result[i], c.expected[i], 1e-15) << i;
            // Compared exactly, so both instances have to go through the same arithmetic for the
            // value part.
            EXPECT_EQ(dualResult[i].a, result[i]) << i;
        }
    }
}

// The turntable rig as the refinement sees it: the turntable origin at the height of the card
// origin (the card pose's translation z is not part of the model), angles in radians.
struct Problem {
    // The degrees and the rig's objects are matched by index, so the rig needs at least as many
    // objects as there are angles. Each angle takes over the found flag of its object.
    explicit Problem(const Kor::Testing::SyntheticRig& rig, const std::vector<double>& degrees) : rig(rig) {
        for (const Camera& camera : rig.truth) {
            Internal::Camera internal = Internal::ToInternalCamera(camera);
            internal.placed = true;
            cameras.push_back(internal);
        }
        turntable = Kor::Testing::SyntheticTurntable();
        card = Kor::Testing::SyntheticCardOnTurntable();
        // The third column of the rotation matrix is the turntable's axis. Turning about that axis
        // does not affect a shift along it, so a card at height h on a turntable at t equals a
        // card at height 0 on a turntable at t + h * axis. Both lines are needed together: the
        // turntable moves up first, then the card's z is cleared, and the card poses remain the
        // same.
        const cv::Matx33d axes = Kor::RotationMatrix(turntable.rotation);
        turntable.translation += card.translation[2] * cv::Vec3d(axes(0, 2), axes(1, 2), axes(2, 2));
        card.translation[2] = 0;
        for (std::size_t i = 0; i < degrees.size(); ++i) {
            angles.push_back({degrees[i] * pi / 180, rig.objects[i].found});
        }
    }

    // Leaves the pose of camera 0 alone because it fixes the world frame, and leaves the angles
    // alone because they are not solved for. It needs at least two cameras.
    void Perturb() {
        Internal::Camera& moving = cameras[1];
        for (int i = 0; i < 3; ++i) {
            moving.rotation()[i] += 0.002;
            moving.translation()[i] += 0.5;
        }
        for (Internal::Camera& camera : cameras) {
            for (int i = 0; i < 6; ++i) {
                camera.radialDistortion()[i] += 0.002;
            }
            for (auto& [focus, entry] : camera.focusParameters) {
                entry.intrinsics[0] *= 1.01;
                entry.intrinsics[1] *= 1.002;
                entry.intrinsics[2] += 3;
                entry.intrinsics[3] -= 2;
                entry.intrinsics[4] += 0.0002;
                entry.intrinsics[5] -= 0.0002;
            }
        }
        turntable.rotation += cv::Vec3d(0.01, -0.01, 0.005);
        turntable.translation += cv::Vec3d(2, -1, 3);
        card.rotation += cv::Vec3d(-0.01, 0.005, 0.01);
        card.translation += cv::Vec3d(1, 2, 0);
    }

    // Turntable, card and cameras are updated in place. The angles are handed over too and must
    // come back unchanged.
    void Refine() { Internal::RefineTurntable(turntable, card, angles, cameras, rig.observations); }

    Kor::Testing::SyntheticRig rig;
    Kor::Pose turntable, card;
    std::vector<TurntableAngle> angles;
    std::vector<Internal::Camera> cameras;
};

// In degrees, nine captures, so 9 is the first capture index past the end.
const std::vector<double> captureAngles = {-60, -45, -30, -15, 0, 15, 30, 45, 60};

// Built on the first call and then shared, so tests that alter observations work on a copy.
const Kor::Testing::SyntheticRig& Rig() {
    static const Kor::Testing::SyntheticRig rig = [] {
        Kor::Testing::TurntableCaptures captures;
        captures.angles = captureAngles;
        captures.missing = {3};
        return Kor::Testing::MakeSyntheticRig({}, captures);
    }();
    return rig;
}

// The denominator coefficients k4 to k6 are held, as in the cameras' refinement tests: with all
// six free the rational model has near-flat directions.
constexpr int denominatorHeld = FIX_K4 | FIX_K5 | FIX_K6;

TEST(RefineTurntable, RecoversTheTurntableFromAPerturbedStartAndKeepsTheAngles) {
    Problem problem(Rig(), captureAngles);
    // Taken before the perturbation, so it keeps the true values in the solver's own form.
    const Problem truth = problem;
    problem.Perturb();
    problem.card.translation[2] = 123;  // not part of the model
    // The intrinsics at their true values and held: one turntable sequence pins the principal
    // points only loosely, and with them the whole frame's orientation.
    for (std::size_t c = 0; c < problem.cameras.size(); ++c) {
        // Undoes the perturbation of the intrinsics while keeping that of the poses. The focus
        // entries are copied whole, flags included, so the flags have to be set after the copy.
        std::copy_n(truth.cameras[c].radialDistortion(), 6, problem.cameras[c].radialDistortion());
        problem.cameras[c].focusParameters = truth.cameras[c].focusParameters;
        problem.cameras[c].flags = 0x3F0;
        problem.cameras[c].focusParameters.at(500).flags = 0xF;
    }
    const Internal::Camera reference = problem.cameras[0];
    const std::vector<TurntableAngle> angles = problem.angles;
    problem.Refine();

    for (std::size_t i = 0; i < angles.size(); ++i) {
        EXPECT_EQ(problem.angles[i].angle, angles[i].angle) << i;
        EXPECT_EQ(problem.angles[i].found, angles[i].found) << i;
    }
    // Exact comparison of the reference camera's six pose values, which must not take part in the
    // solve.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(problem.cameras[0].parameters[i], reference.parameters[i]) << i;
    }
    EXPECT_EQ(problem.card.translation[2], 123);
    // The turntable's turn about its own axis trades against the card's on it; the axis and
    // every capture's card pose are what the observations determine.
    const cv::Matx33d found = Kor::RotationMatrix(problem.turntable.rotation);
    const cv::Matx33d expected = Kor::RotationMatrix(truth.turntable.rotation);
    const cv::Vec3d foundAxis(found(0, 2), found(1, 2), found(2, 2)), expectedAxis(expected(0, 2), expected(1, 2), expected(2, 2));
    // Rounding can push the dot product of two unit vectors slightly above 1, where acos gives
    // NaN, so it is capped first.
    EXPECT_LT(std::acos(std::min(1.0, foundAxis.dot(expectedAxis))) * 180 / pi, 0.05);
    for (std::size_t i = 0; i < angles.size(); ++i) {
        if (!angles[i].found) {
            continue;
        }
        Kor::Pose card = problem.card;
        // The 123 put there earlier is no part of the model and would shift the rebuilt card pose
        // by that height.
        card.translation[2] = 0;
        // Rebuilds the card pose of one capture in the model's order: the card on the turntable,
        // the turn, then the turntable in the world. RotateAxisZ takes degrees, so the stored
        // radians are converted back.
        const Kor::RigidTransform pose = Kor::RigidTransform(problem.turntable.rotation, problem.turntable.translation)
                                             .Apply(Kor::RigidTransform(Kor::RotateAxisZ(angles[i].angle * 180 / pi), {}))
                                             .Apply(Kor::RigidTransform(card.rotation, card.translation));
        EXPECT_LT(Kor::Testing::RotationDifferenceDegrees(Kor::RotationVector(pose.rotation), Rig().objects[i].rotation), 0.05)
            << "capture " << i;
        EXPECT_LT(cv::norm(pose.translation - Rig().objects[i].translation), 0.3) << "capture " << i;
    }
}

// The cases mix held and free pose, radial coefficients and intrinsics, because the residual kinds
// differ in which of these are constants. With the reference camera fully fixed, it has nothing
// left to solve and its observations still constrain the turntable and the card. Focal length and
// aspect ratio together hold positions 0 and 1, which fixes both focal lengths.
TEST(RefineTurntable, HoldsWhatTheFlagsFix) {
    const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    const std::vector<int> denominator = {3, 4, 5};
    const struct {
        const char* name;
        std::size_t camera;
        int cameraFlags;
        int focusFlags;
        Held held;
    } cases[] = {
        {"reference camera", 0, 0, 0, {true, denominator, {}}},
        {"fixed extrinsics", 1, FIX_EXTRINSICS, 0, {true, denominator, {}}},
        {"reference camera, k3 and k6", 0, FIX_K3 | FIX_K6, 0, {true, {2, 3, 4, 5}, {}}},
        {"moving camera, k1", 1, FIX_K1, 0, {false, {0, 3, 4, 5}, {}}},
        {"moving camera, all radial, entry free", 1, 0x3F0, 0, {false, all, {}}},
        {"moving camera, all radial and intrinsics", 1, 0x3F0, 0xF, {false, all, all}},
        {"reference camera fully fixed", 0, 0x3F0, 0xF, {true, all, all}},
        {"principal point", 1, 0, FIX_PRINCIPAL_POINT, {false, denominator, {2, 3}}},
        {"focal length and aspect ratio", 0, 0, FIX_FOCAL_LENGTH | FIX_ASPECT_RATIO, {true, denominator, {0, 1}}},
        {"tangential distortion, fixed pose", 1, FIX_EXTRINSICS, FIX_TANGENTIAL_DISTORTION, {true, denominator, {4, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem problem(Rig(), captureAngles);
        problem.Perturb();
        for (Internal::Camera& camera : problem.cameras) {
            // Replaces the flags of both cameras, after which the case adds its own to one of
            // them. The camera that is not under test therefore also has k4 to k6 held.
            camera.flags = denominatorHeld;
        }
        problem.cameras[c.camera].flags |= c.cameraFlags;
        problem.cameras[c.camera].focusParameters.at(500).flags = c.focusFlags;
        const Internal::Camera before = problem.cameras[c.camera];
        problem.Refine();
        ExpectHolds(before, problem.cameras[c.camera], 500, c.held);
    }
}

TEST(RefineTurntable, DoesNotAbortOnHoldsTheSolverCouldNotTake) {
    // A moving camera with every radial coefficient held, one focus entry fully fixed and one
    // free; a held focus entry and a found angle that no observation uses.
    Kor::Testing::SyntheticRigOptions options;
    options.focusValues = {400};
    Kor::Testing::TurntableCaptures captures;
    captures.angles = captureAngles;
    Kor::Testing::SyntheticRig rig = Kor::Testing::MakeSyntheticRig(options, captures);
    for (Observation& observation : rig.observations) {
        // Even captures stay at focus 400 and odd ones are relabelled 600, so both entries are
        // used by observations.
        observation.focus = observation.object % 2 == 0 ? 400 : 600;
    }
    for (Camera& camera : rig.truth) {
        // The images were generated with the values of entry 400, so entry 600 needs the same true
        // values for the relabelled observations to fit.
        camera.focusParameters[600] = camera.focusParameters.at(400);
    }
    Problem problem(rig, captureAngles);
    problem.Perturb();
    // A tenth angle beyond the rig's nine captures. It is found but has no observations, and it
    // must keep its value of 0.5.
    problem.angles.push_back({0.5, true});
    Internal::Camera& camera = problem.cameras[1];
    camera.flags = 0x3F0;
    camera.focusParameters.at(400).flags = 0xF;
    camera.focusParameters.at(600).flags = FIX_PRINCIPAL_POINT;
    Internal::FocusParameters unused = camera.focusParameters.at(400);
    unused.flags = FIX_ASPECT_RATIO;
    camera.focusParameters[900] = unused;
    const Internal::Camera before = camera;
    problem.Refine();
    // Entry 400 is held completely, entry 600 just in its principal point, and the camera's pose
    // is free in both checks.
    ExpectHolds(before, problem.cameras[1], 400, {false, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
    ExpectHolds(before, problem.cameras[1], 600, {false, {0, 1, 2, 3, 4, 5}, {2, 3}});
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(problem.cameras[1].focusParameters.at(900).intrinsics[i], unused.intrinsics[i]);
    }
    EXPECT_EQ(problem.angles.back().angle, 0.5);
}

TEST(RefineTurntable, LeavesOutUnplacedCamerasUnfoundAnglesAndInvalidEntries) {
    const struct {
        const char* name;
        std::function<void(Problem&)> exclude;
    } cases[] = {
        {"camera not placed", [](Problem& p) { p.cameras[1].placed = false; }},
        {"entry not valid", [](Problem& p) { p.cameras[1].focusParameters.at(500).valid = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem problem(Rig(), captureAngles);
        problem.Perturb();
        // Either exclusion leaves camera 1 without usable observations, since 500 is its one focus
        // entry, so all its values must stay exactly as they were.
        c.exclude(problem);
        const Internal::Camera before = problem.cameras[1];
        problem.Refine();
        ExpectHolds(before, problem.cameras[1], 500, {true, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
    }
    // A capture whose angle is not found takes no part: with none found nothing moves.
    Problem problem(Rig(), captureAngles);
    problem.Perturb();
    // Without a found angle there is no observation left to fit. The call has to return normally,
    // with the turntable and card poses untouched.
    for (TurntableAngle& angle : problem.angles) {
        angle.found = false;
    }
    const Problem before = problem;
    problem.Refine();
    EXPECT_EQ(problem.turntable.rotation, before.turntable.rotation);
    EXPECT_EQ(problem.turntable.translation, before.turntable.translation);
    EXPECT_EQ(problem.card.rotation, before.card.rotation);
}

TEST(RefineTurntable, RefusesBadIndexesBeforeChangingAnything) {
    const struct {
        const char* name;
        // Applied to the last observation of a copied rig, so the good observations come first in
        // the list. The negative indexes matter because converting them to an unsigned type would
        // produce huge positive ones.
        std::function<void(Observation&)> damage;
    } cases[] = {
        {"camera index past the end", [](Observation& o) { o.camera = 2; }},
        {"negative camera index", [](Observation& o) { o.camera = -1; }},
        {"capture index past the end", [](Observation& o) { o.object = 9; }},
        {"negative capture index", [](Observation& o) { o.object = -5; }},
        {"focus without an entry", [](Observation& o) { o.focus = 501; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Kor::Testing::SyntheticRig rig = Rig();
        c.damage(rig.observations.back());
        Problem problem(rig, captureAngles);
        problem.Perturb();
        // Copying the whole problem allows the turntable and the card to be compared as well as
        // the camera.
        const Problem before = problem;
        EXPECT_THROW(problem.Refine(), std::out_of_range);
        ExpectHolds(before.cameras[1], problem.cameras[1], 500, {true, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
        EXPECT_EQ(problem.turntable.rotation, before.turntable.rotation);
        EXPECT_EQ(problem.card.translation, before.card.translation);
    }
}

TEST(RefineTurntable, ReportsASolveThatCannotSucceed) {
    Kor::Testing::SyntheticRig rig = Rig();
    // One NaN among the observed pixels is enough to make the total cost NaN, so the solve cannot
    // succeed.
    rig.observations[5].imagePoint[0] = std::numeric_limits<double>::quiet_NaN();
    Problem problem(rig, captureAngles);
    // Has to exist before the refinement starts in order to catch what it logs.
    Kor::Testing::LogCapture log;
    try {
        problem.Refine();
        ADD_FAILURE() << "no exception";
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Turntable calibration failed.  The solution did not converge.\n");
    }
    // The solver report is logged at INFO level even when the solve fails, so the details are
    // available alongside the short exception message.
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Turntable calibration report:"));
}

} // namespace
