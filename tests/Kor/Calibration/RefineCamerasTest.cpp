/*
 * Runs the joint refinement of cameras and object poses on synthetic rigs whose true values are
 * known. A test copies a rig into a problem, usually moves the start values off the truth, adjusts
 * flags or damages input, refines in place and compares with the truth or with a copy taken just
 * before. The first camera's pose stays fixed because it defines the world frame. Flags on a
 * camera govern its pose and radial coefficients, while flags on a focus entry govern that entry's
 * intrinsics.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Kor/Calibration/Internal/RefineCameras.h"
#include "Kor/Core/Exception.h"
#include "Support/HeldValues.h"
#include "Support/SyntheticCalibration.h"

namespace {

using namespace Kor::Calibration;
using Kor::Testing::ExpectHolds;
using Kor::Testing::Held;
using Kor::Testing::MakeSyntheticRig;
using Kor::Testing::SyntheticRig;
using Kor::Testing::SyntheticRigOptions;

// The synthetic rig as the refinement sees it, every value moved away from the truth.
struct Problem {
    // Converts the rig's true cameras to the solver's form and marks them as placed, since the
    // refinement leaves out cameras that are not. The rig itself is kept as a copy, so the truth
    // stays available after the working values have changed.
    explicit Problem(const SyntheticRig& rig) : rig(rig) {
        for (const Camera& camera : rig.truth) {
            Internal::Camera internal = Internal::ToInternalCamera(camera);
            internal.placed = true;
            cameras.push_back(internal);
        }
        objects = rig.objects;
    }

    // Shifts the start far enough to be measurable, for example 1 percent on the vertical focal
    // length and 3 pixels on the principal point's x, yet near enough for the solver to find its
    // way back. It must run before flags or comparison copies that should describe the start.
    void Perturb() {
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            Internal::Camera& camera = cameras[c];
            // Camera 0 fixes the world frame; moving it would move the whole answer.
            for (int i = 0; i < 3 && c > 0; ++i) {
                camera.rotation()[i] += 0.002;
                camera.translation()[i] += 0.5;
            }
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
        for (Object& object : objects) {
            object.rotation += cv::Vec3d(0.001, -0.001, 0.001);
            object.translation += cv::Vec3d(1, -1, 2);
        }
    }

    // Changes the cameras and objects in place. The observations are input.
    void Refine() { Internal::RefineCameras(cameras, objects, rig.observations); }

    const SyntheticRig rig;
    std::vector<Internal::Camera> cameras;
    std::vector<Object> objects;
};

// Two cameras, eight objects and one focus value of 500. The rig is built on the first call and
// shared by the tests, so a test that damages observations copies it first.
const SyntheticRig& SmallRig() {
    static const SyntheticRig rig = MakeSyntheticRig({2, 8, {500}, 0.1, 7});
    return rig;
}

TEST(RefineCameras, ConvergesToTheTruthFromAPerturbedStart) {
    Problem problem(MakeSyntheticRig({2, 20, {500}, 0.1, 7}));
    problem.Perturb();
    const Internal::Camera start = problem.cameras[0];
    problem.Refine();

    // The first six parameters are the pose. They are compared exactly, because a value held
    // constant must come back bit for bit.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(problem.cameras[0].parameters[i], start.parameters[i]) << i;
    }
    for (std::size_t c = 0; c < 2; ++c) {
        Camera refined = problem.rig.truth[c];
        Internal::FromInternalCamera(problem.cameras[c], refined);
        const FocusParameters& truth = problem.rig.truth[c].focusParameters.at(500);
        const FocusParameters& found = refined.focusParameters.at(500);
        for (int i = 0; i < 2; ++i) {
            // The start is off by 1 percent vertically and about 1.2 percent horizontally (1.01 *
            // 1.002), so a tolerance of 0.3 percent cannot be met without real progress.
            EXPECT_NEAR(found.focalLength[i], truth.focalLength[i], 0.003 * truth.focalLength[i]);
            EXPECT_NEAR(found.principalPoint[i], truth.principalPoint[i], 2.0);
        }
    }
    Camera zero, one;
    Internal::FromInternalCamera(problem.cameras[0], zero);
    Internal::FromInternalCamera(problem.cameras[1], one);
    // The distance between the two camera centres does not depend on the choice of world frame,
    // which makes it a direct check of the recovered scale.
    const double baseline = cv::norm(problem.rig.truth[1].translation - problem.rig.truth[0].translation);
    EXPECT_NEAR(cv::norm(one.translation - zero.translation), baseline, 0.002 * baseline);
}

// The denominator coefficients k4 to k6 are held throughout: with all six free the model has
// near-flat directions along which the solver's non-monotonic steps can wander for longer than
// its hundred iterations, which would make these cases depend on the thread timing.
constexpr int denominatorHeld = FIX_K4 | FIX_K5 | FIX_K6;

// In the table, 0x3F0 holds all six radial coefficients, 0x3C0 holds k3 to k6, and 0xF sets all
// four focus flags. The held lists contain array positions: 0 is the vertical focal length, 1 the
// ratio, 2 and 3 the principal point, 4 and 5 the tangential pair. FIX_FOCAL_LENGTH alone holds
// position 0 only, so the horizontal focal length can still change through the ratio.
TEST(RefineCameras, HoldsWhatTheFlagsFix) {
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
        {"reference camera fully fixed", 0, 0x3F0, 0xF, {true, all, all}},
        {"moving camera, k3 to k6", 1, 0x3C0, 0, {false, {2, 3, 4, 5}, {}}},
        {"reference camera, k3 to k6", 0, 0x3C0, 0, {true, {2, 3, 4, 5}, {}}},
        {"moving camera, radial and focal length", 1, 0x3F0, FIX_FOCAL_LENGTH, {false, all, {0}}},
        {"moving camera, all intrinsics", 1, 0x3F0, 0xF, {false, all, all}},
        {"principal point and tangential", 1, 0, FIX_PRINCIPAL_POINT | FIX_TANGENTIAL_DISTORTION,
         {false, denominator, {2, 3, 4, 5}}},
        {"aspect ratio", 0, 0, FIX_ASPECT_RATIO, {true, denominator, {1}}},
        {"entry fixed, radial free", 1, 0, 0xF, {false, denominator, all}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem problem(SmallRig());
        problem.Perturb();
        for (Internal::Camera& camera : problem.cameras) {
            camera.flags = denominatorHeld;
        }
        // The camera flags are added to the ones just set, so k4 to k6 remain held in every case.
        // The focus flags replace the entry's own.
        problem.cameras[c.camera].flags |= c.cameraFlags;
        problem.cameras[c.camera].focusParameters.at(500).flags = c.focusFlags;
        // Copied after the perturbation and the flags, so a difference found later comes from the
        // refinement alone.
        const Internal::Camera before = problem.cameras[c.camera];
        problem.Refine();
        ExpectHolds(before, problem.cameras[c.camera], 500, c.held);
    }
}

TEST(RefineCameras, DoesNotAbortOnHoldsTheSolverCouldNotTake) {
    // A camera whose pose moves with every radial coefficient held, one focus entry fully fixed
    // and another free, and a held focus entry that no observation uses.
    SyntheticRig rig = MakeSyntheticRig({2, 8, {400, 600}, 0.1, 7});
    Problem problem(rig);
    problem.Perturb();
    Internal::Camera& camera = problem.cameras[1];
    camera.flags = 0x3F0;
    camera.focusParameters.at(400).flags = 0xF;
    camera.focusParameters.at(600).flags = FIX_PRINCIPAL_POINT;
    // Entry 900 has just the ratio held, yet all six of its values must stay the same, since no
    // observation refers to that focus.
    Internal::FocusParameters unused = camera.focusParameters.at(400);
    unused.flags = FIX_ASPECT_RATIO;
    camera.focusParameters[900] = unused;
    const Internal::Camera before = camera;
    problem.Refine();
    ExpectHolds(before, problem.cameras[1], 400, {false, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
    // The second entry keeps its principal point at positions 2 and 3, although its camera's other
    // entry is held completely.
    ExpectHolds(before, problem.cameras[1], 600, {false, {0, 1, 2, 3, 4, 5}, {2, 3}});
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(problem.cameras[1].focusParameters.at(900).intrinsics[i], unused.intrinsics[i]);
    }
}

TEST(RefineCameras, LeavesOutUnplacedCamerasUnfoundObjectsAndInvalidEntries) {
    const struct {
        const char* name;
        std::function<void(Problem&)> exclude;
    } cases[] = {
        {"camera not placed", [](Problem& p) { p.cameras[1].placed = false; }},
        {"entry not valid", [](Problem& p) { p.cameras[1].focusParameters.at(500).valid = false; }},
    };
    // Focus 500 is the camera's one entry, so marking it invalid leaves the camera without usable
    // observations. Its pose and radial coefficients then have to stay as they were, just as for a
    // camera that is not placed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Problem problem(SmallRig());
        problem.Perturb();
        c.exclude(problem);
        const Internal::Camera before = problem.cameras[1];
        problem.Refine();
        ExpectHolds(before, problem.cameras[1], 500, {true, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
    }
    Problem problem(SmallRig());
    problem.Perturb();
    problem.objects[3].found = false;
    const Object before = problem.objects[3];
    problem.Refine();
    EXPECT_EQ(problem.objects[3].rotation, before.rotation);
    EXPECT_EQ(problem.objects[3].translation, before.translation);
    // A neighbouring object does move, which proves that the refinement ran and that object 3 was
    // left out on its own.
    EXPECT_NE(problem.objects[2].translation, before.translation);
}

TEST(RefineCameras, RefusesBadIndexesBeforeChangingAnything) {
    // With two cameras and eight objects, the indexes 2 and 8 are the first ones past the end.
    // Focus 501 has no entry in the camera's map.
    const struct {
        const char* name;
        std::function<void(Observation&)> damage;
    } cases[] = {
        {"camera index past the end", [](Observation& o) { o.camera = 2; }},
        {"negative camera index", [](Observation& o) { o.camera = -1; }},
        {"object index past the end", [](Observation& o) { o.object = 8; }},
        {"focus without an entry", [](Observation& o) { o.focus = 501; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticRig rig = SmallRig();
        // Damaging the last observation means that a check made while working through the list
        // would meet all the good ones first. The unchanged camera afterwards shows that nothing
        // was written back before the failure.
        c.damage(rig.observations.back());
        Problem problem(rig);
        problem.Perturb();
        const Internal::Camera before = problem.cameras[1];
        EXPECT_THROW(problem.Refine(), std::out_of_range);
        ExpectHolds(before, problem.cameras[1], 500, {true, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}});
    }
}

TEST(RefineCameras, ReportsASolveThatCannotSucceed) {
    Problem problem(SmallRig());
    // A NaN in an object's position makes its residuals NaN, so the solver has no usable starting
    // cost and the failure must arrive as an exception.
    problem.objects[0].translation[2] = std::numeric_limits<double>::quiet_NaN();
    try {
        problem.Refine();
        ADD_FAILURE();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Camera calibration failed.  The solution did not converge.\n");
    }
    EXPECT_NE(Internal::GFlagsVersionString(), nullptr);
}

} // namespace
