/*
 * Runs the bundle-adjusting camera calibration on synthetic rigs whose true cameras and card poses
 * are known, and checks what comes back. Most tests build a rig, take its rough start cameras, let
 * CalibrateCameras update them in place and fill the object list, then compare both with the
 * truth, with OpenCV or with another run. The repeatability tests flatten a result into a list of
 * doubles and compare the bytes, either within one process or across forked children. Bad input
 * goes through a helper that expects one exact error text, so rewording an error message in the
 * library means changing it here too.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Calibration/CalibrateCameras.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Support/SyntheticCalibration.h"

namespace {

using Kor::Calibration::Camera;
using Kor::Calibration::CalibrateCameras;
using Kor::Calibration::Object;
using Kor::Calibration::Observation;
using Kor::Testing::MakeSyntheticRig;
using Kor::Testing::RotationDifferenceDegrees;
using Kor::Testing::SyntheticRig;
using Kor::Testing::SyntheticRigOptions;

// Tolerances of a good calibration on 0.1 px noise. They are close to what 20 card poses can
// tell at that noise (on some rigs OpenCV's own stereo calibration misses them too), so the
// fixtures use rigs on which the answer is well determined.
void ExpectIntrinsicsNear(const Kor::Calibration::FocusParameters& found,
                          const Kor::Calibration::FocusParameters& truth) {
    // The focal length has a relative tolerance and the principal point an absolute one: a true
    // focal length of 1400 may be missed by 4.2, a principal point by 2 pixels whatever its
    // position.
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(found.focalLength[i], truth.focalLength[i], 0.003 * truth.focalLength[i]);
        EXPECT_NEAR(found.principalPoint[i], truth.principalPoint[i], 2.0);
    }
}

// The distance between the first two camera centres, which works because a camera's translation is
// its position in the world. The list must hold at least two cameras, as the indexes are not
// checked.
double Baseline(const std::vector<Camera>& cameras) {
    return cv::norm(cameras[1].translation - cameras[0].translation);
}

// Needs a rig of at least two cameras, because the baseline and the rotation of camera 1 are part
// of the comparison. A failing ASSERT in here leaves only this helper; the calling test carries on
// with its own checks.
void ExpectRigRecovered(const SyntheticRig& rig, const std::vector<Camera>& cameras, const std::vector<Object>& objects) {
    ASSERT_EQ(cameras.size(), rig.truth.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        // Equal sizes together with the at() lookup of every true focus value mean that the
        // calibration neither lost a focus entry nor added one.
        ASSERT_EQ(cameras[c].focusParameters.size(), rig.truth[c].focusParameters.size());
        for (const auto& [focus, truth] : rig.truth[c].focusParameters) {
            SCOPED_TRACE("camera " + std::to_string(c) + " focus " + std::to_string(focus));
            ExpectIntrinsicsNear(cameras[c].focusParameters.at(focus), truth);
        }
    }
    EXPECT_NEAR(Baseline(cameras), Baseline(rig.truth), 0.001 * Baseline(rig.truth));
    // Camera 1 can be compared with the truth directly, without aligning the two rigs first, only
    // because camera 0 keeps its given pose and so both share one world frame.
    EXPECT_LT(RotationDifferenceDegrees(cameras[1].rotation, rig.truth[1].rotation), 0.05);
    ASSERT_EQ(objects.size(), rig.objects.size());
    for (std::size_t o = 0; o < objects.size(); ++o) {
        SCOPED_TRACE("object " + std::to_string(o));
        EXPECT_TRUE(objects[o].found);
        // The depth of a card scales with the focal length, so it shares its relative tolerance.
        const double distance = cv::norm(rig.objects[o].translation);
        // The length of the whole error vector is measured against the card's distance from the
        // world origin: a card 1000 units away may be off by 1 unit in total, not by 1 on each
        // axis.
        EXPECT_LT(cv::norm(objects[o].translation - rig.objects[o].translation), 0.001 * distance);
        EXPECT_LT(RotationDifferenceDegrees(objects[o].rotation, rig.objects[o].rotation), 0.05);
    }
}

TEST(CalibrateCameras, RecoversAKnownStereoRig) {
    // The values are the number of cameras, the number of card poses, the focus values, the noise
    // in pixels and the random seed. The seed matters: another one gives a rig on which the
    // tolerances may be too tight.
    const SyntheticRig rig = MakeSyntheticRig({2, 20, {500}, 0.1, 2});
    std::vector<Camera> cameras = rig.StartCameras();
    std::vector<Object> objects;
    std::vector<std::string> steps;
    // The callback receives the name of a step when the calibration reports it, so the list
    // records both how many refinements ran and in which order.
    CalibrateCameras(cameras, objects, rig.observations, [&steps](const std::string& step) { steps.push_back(step); });

    ExpectRigRecovered(rig, cameras, objects);
    // One bundle adjustment for camera 0 with every object, one for camera 1.
    EXPECT_EQ(steps, (std::vector<std::string>{"Refine cameras", "Refine cameras"}));
    // Camera 0 fixes the world frame.
    EXPECT_EQ(cameras[0].rotation, rig.truth[0].rotation);
    // Compared exactly, not within a tolerance: the pose of camera 0 must be left out of the
    // optimisation altogether, since even a tiny drift would move the world frame that the other
    // poses are given in.
    EXPECT_EQ(cameras[0].translation, rig.truth[0].translation);

    const Kor::Calibration::ReprojectionErrors errors(cameras, objects, rig.observations);
    // Equal counts show that no observation was left out of the error figures, so the RMS below
    // speaks for the whole input.
    EXPECT_EQ(errors.allCameras.count, static_cast<int>(rig.observations.size()));
    // Noise of 0.1 px on each axis gives point distances with an RMS of 0.1·√2.
    const double expected = 0.1 * std::sqrt(2.0);
    // The band runs from about 0.099 to 0.184 pixels around the expected 0.141. The lower bound
    // has a purpose as well: an error far below the noise would mean that the residuals are not
    // measured as assumed.
    EXPECT_GT(errors.allCameras.rmse, 0.7 * expected);
    EXPECT_LT(errors.allCameras.rmse, 1.3 * expected);
}

TEST(CalibrateCameras, CalibratesEveryFocusValueAndInterpolatesBetweenThem) {
    SyntheticRigOptions options;
    options.views = 30;
    options.focusValues = {400, 600};
    options.seed = 2;
    const SyntheticRig rig = MakeSyntheticRig(options);
    std::vector<Camera> cameras = rig.StartCameras();
    std::vector<Object> objects;
    CalibrateCameras(cameras, objects, rig.observations);

    ExpectRigRecovered(rig, cameras, objects);
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const auto& near = cameras[c].focusParameters.at(400);
        const auto& far = cameras[c].focusParameters.at(600);
        // Focus 500 lies midway between the calibrated values 400 and 600, so linear interpolation
        // must return the plain mean of the two focal lengths.
        const Kor::Camera halfway = cameras[c].InterpolateCamera(500);
        EXPECT_DOUBLE_EQ(halfway.focalLength[0], (near.focalLength[0] + far.focalLength[0]) / 2);
        // The true focal length at the midpoint is 25 above the one at focus 400. With 1425 as the
        // scale, the allowed error is 0.003 · 1425, about 4.3.
        EXPECT_NEAR(halfway.focalLength[0], rig.truth[c].focusParameters.at(400).focalLength[0] + 25, 0.003 * 1425);
        // Both focus values share the flags they were given; the added holds are gone again.
        EXPECT_EQ(cameras[c].flags, 0);
    }
}

TEST(CalibrateCameras, HeldValuesStayExactlyAsGiven) {
    const SyntheticRig rig = MakeSyntheticRig();
    std::vector<Camera> cameras = rig.StartCameras();
    // Camera 0 starts from a principal point it must keep; camera 1 has a known pose.
    cameras[0].flags = Kor::Calibration::USE_INTRINSIC_GUESS;
    // A reference into the camera's own map, so the edits below change the start values that the
    // calibration sees, and after the call it would show the calibrated values instead.
    auto& entry = cameras[0].focusParameters.at(500);
    entry = rig.truth[0].focusParameters.at(500);
    // Starting 1 % away from the truth gives the optimiser something to correct, which the check
    // that the focal length has changed relies on.
    entry.focalLength *= 1.01;
    entry.principalPoint = {650.25, 499.75};
    entry.flags = Kor::Calibration::FIX_PRINCIPAL_POINT;
    cameras[1].flags = Kor::Calibration::FIX_EXTRINSICS;
    // The held pose is slightly wrong on purpose. If the flag were ignored, the optimiser would
    // pull the camera back towards the true pose and the exact comparisons below would fail;
    // started from the exact truth, a small move would be harder to tell from none.
    cameras[1].rotation = rig.truth[1].rotation + cv::Vec3d(0, 0.001, 0);
    cameras[1].translation = rig.truth[1].translation + cv::Vec3d(0.5, 0, 0);
    // Copied before the call, because CalibrateCameras writes its results into the same camera
    // objects.
    const Camera given = cameras[1];
    const cv::Vec2d startFocalLength = entry.focalLength;
    std::vector<Object> objects;
    CalibrateCameras(cameras, objects, rig.observations);

    EXPECT_EQ(cameras[0].focusParameters.at(500).principalPoint, cv::Vec2d(650.25, 499.75));
    // The free parameter next to the held one must still move. Without this check, a calibration
    // that skipped camera 0 entirely would pass.
    EXPECT_NE(cameras[0].focusParameters.at(500).focalLength, startFocalLength);
    EXPECT_EQ(cameras[1].rotation, given.rotation);
    EXPECT_EQ(cameras[1].translation, given.translation);
    // The caller's flags must come back as they were given, although the calibration may hold
    // further values while it works.
    EXPECT_EQ(cameras[0].flags, Kor::Calibration::USE_INTRINSIC_GUESS);
    EXPECT_EQ(cameras[1].flags, Kor::Calibration::FIX_EXTRINSICS);
}

TEST(CalibrateCameras, SolvesOnlyTheObjectPosesWhenEveryIntrinsicIsFixed) {
    const SyntheticRig rig = MakeSyntheticRig({1, 6, {500}, 0.1, 5});
    // The camera starts from the true values, so with all of them held the only unknowns left are
    // the card poses, and those can be compared with the truth.
    std::vector<Camera> cameras = {rig.truth[0]};
    // Each flag is set where its value is stored: the six radial coefficients belong to the camera
    // as a whole, while focal length, principal point and tangential distortion belong to a focus
    // entry and are held by the entry's own flags below.
    cameras[0].flags = Kor::Calibration::FIX_K1 | Kor::Calibration::FIX_K2 | Kor::Calibration::FIX_K3 |
                       Kor::Calibration::FIX_K4 | Kor::Calibration::FIX_K5 | Kor::Calibration::FIX_K6;
    cameras[0].focusParameters.at(500).flags = Kor::Calibration::FIX_FOCAL_LENGTH | Kor::Calibration::FIX_ASPECT_RATIO |
                                               Kor::Calibration::FIX_PRINCIPAL_POINT |
                                               Kor::Calibration::FIX_TANGENTIAL_DISTORTION;
    const Camera given = cameras[0];
    std::vector<Object> objects;
    // Only the first two rows of corners: enough for the poses.
    std::vector<Observation> fewPoints;
    for (const Observation& observation : rig.observations) {
        // Rows are 20 apart and hold ten corners each, so y = 20 and y = 40 pass and every card
        // keeps up to 20 points. One row would not do, because points on a single line leave the
        // card free to turn about that line.
        if (observation.objectPoint[1] <= 40) {
            fewPoints.push_back(observation);
        }
    }
    CalibrateCameras(cameras, objects, fewPoints);
    EXPECT_EQ(cameras[0].radialDistortion, given.radialDistortion);
    const auto& entry = cameras[0].focusParameters.at(500);
    // The focal lengths go through f and f · aspect, the rest is held bit for bit.
    EXPECT_NEAR(entry.focalLength[0], given.focusParameters.at(500).focalLength[0], 1e-9);
    // This one is compared exactly because it is f itself, whereas the other focal length is
    // rebuilt as a product with the aspect ratio and may be rounded in its last bits.
    EXPECT_EQ(entry.focalLength[1], given.focusParameters.at(500).focalLength[1]);
    EXPECT_EQ(entry.principalPoint, given.focusParameters.at(500).principalPoint);
    EXPECT_EQ(entry.tangentialDistortion, given.focusParameters.at(500).tangentialDistortion);
    ASSERT_EQ(objects.size(), rig.objects.size());
    for (std::size_t o = 0; o < objects.size(); ++o) {
        // The allowed distance error is twice that of the full rigs, as a quarter of the corners
        // has to fix the same six pose values.
        EXPECT_LT(cv::norm(objects[o].translation - rig.objects[o].translation), 0.002 * cv::norm(rig.objects[o].translation));
        // Two rows of corners leave the tilt about their line less certain.
        EXPECT_LT(RotationDifferenceDegrees(objects[o].rotation, rig.objects[o].rotation), 0.3);
    }
}

// OpenCV's own stereo calibration on the same observations is the yardstick.
TEST(CalibrateCameras, IsAtLeastAsAccurateAsOpenCvStereoCalibration) {
    // The default rig must have two cameras and the focus value 500, since the code below indexes
    // both cameras and looks up that entry by its key.
    const SyntheticRig rig = MakeSyntheticRig();
    std::vector<std::vector<cv::Point3f>> cardPoints(rig.objects.size());
    std::vector<std::vector<cv::Point2f>> imagePoints[2];
    imagePoints[0].resize(rig.objects.size());
    imagePoints[1].resize(rig.objects.size());
    for (const Observation& observation : rig.observations) {
        const auto o = static_cast<std::size_t>(observation.object);
        // The card points are collected from camera 0 alone and then paired with the image points
        // of both cameras. That works only while both cameras observe the same corners of each
        // card in the same order; otherwise the lists would differ in length or pair up wrong
        // corners.
        if (observation.camera == 0) {
            cardPoints[o].emplace_back(cv::Vec3f(observation.objectPoint));
        }
        imagePoints[observation.camera][o].emplace_back(cv::Vec2f(observation.imagePoint));
    }
    const cv::Size size = rig.truth[0].resolution;
    cv::Mat K[2], D[2], R, T, E, F;
    for (int c = 0; c < 2; ++c) {
        std::vector<cv::Mat> rotations, translations;
        // Each camera is first calibrated alone, and its K and D become the starting guess of the
        // joint calibration below. The rational model has six radial coefficients, as many as our
        // own camera, so neither side has more freedom to fit the noise.
        cv::calibrateCamera(cardPoints, imagePoints[c], size, K[c], D[c], rotations, translations,
                            cv::CALIB_RATIONAL_MODEL);
    }
    // The returned value is the RMS reprojection error over both cameras, the same measure as our
    // own rmse below. The iteration stops after 100 rounds or once the change falls below 1e-12.
    const double openCvRmse =
        cv::stereoCalibrate(cardPoints, imagePoints[0], imagePoints[1], K[0], D[0], K[1], D[1], size, R, T, E, F,
                            cv::CALIB_RATIONAL_MODEL | cv::CALIB_USE_INTRINSIC_GUESS,
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12));

    std::vector<Camera> cameras = rig.StartCameras();
    std::vector<Object> objects;
    CalibrateCameras(cameras, objects, rig.observations);
    const double rmse = Kor::Calibration::ReprojectionErrors(cameras, objects, rig.observations).allCameras.rmse;
    // One-sided on purpose: a smaller error than OpenCV's always passes, a larger one only up to
    // 0.01 pixel.
    EXPECT_LE(rmse, openCvRmse + 0.01);

    for (int c = 0; c < 2; ++c) {
        const auto& ours = cameras[static_cast<std::size_t>(c)].focusParameters.at(500);
        // In the camera matrix the focal lengths are the first two diagonal elements and the
        // principal point is the top of the third column.
        const cv::Matx33d theirs(K[c]);
        EXPECT_NEAR(ours.focalLength[0], theirs(0, 0), 0.003 * theirs(0, 0));
        EXPECT_NEAR(ours.focalLength[1], theirs(1, 1), 0.003 * theirs(1, 1));
        EXPECT_NEAR(ours.principalPoint[0], theirs(0, 2), 2.0);
        EXPECT_NEAR(ours.principalPoint[1], theirs(1, 2), 2.0);
    }
    // OpenCV's R, T map camera 0 to camera 1 coordinates: camera 1's centre is −Rᵀ·T.
    const cv::Matx33d rotation(R);
    const cv::Vec3d centre = -(rotation.t() * cv::Vec3d(T));
    EXPECT_NEAR(Baseline(cameras), cv::norm(centre), 0.001 * cv::norm(centre));
    // R turns camera 0 coordinates into camera 1 coordinates, while our rotation goes from the
    // camera to the world, hence the transpose. The direct comparison also relies on camera 0
    // having no rotation of its own, so that its axes are the world's axes.
    EXPECT_LT(RotationDifferenceDegrees(cameras[1].rotation, Kor::RotationVector(rotation.t())), 0.05);
}

// Every number a calibration returns, in a fixed order, for comparing two runs bit for bit.
std::vector<double> ResultNumbers(const std::vector<Camera>& cameras, const std::vector<Object>& objects) {
    // A camera with one focus value adds 3 + 3 + 6 + 6 = 18 numbers and an object adds 6, so two
    // cameras and eight objects give 84. The found marks are not part of the list.
    std::vector<double> numbers;
    for (const Camera& camera : cameras) {
        numbers.insert(numbers.end(), camera.rotation.val, camera.rotation.val + 3);
        numbers.insert(numbers.end(), camera.translation.val, camera.translation.val + 3);
        numbers.insert(numbers.end(), camera.radialDistortion.val, camera.radialDistortion.val + 6);
        for (const auto& [focus, entry] : camera.focusParameters) {
            numbers.insert(numbers.end(), {entry.focalLength[0], entry.focalLength[1], entry.principalPoint[0],
                                           entry.principalPoint[1], entry.tangentialDistortion[0],
                                           entry.tangentialDistortion[1]});
        }
    }
    for (const Object& object : objects) {
        numbers.insert(numbers.end(), object.rotation.val, object.rotation.val + 3);
        numbers.insert(numbers.end(), object.translation.val, object.translation.val + 3);
    }
    return numbers;
}

// Calibrates the rig in forked children and returns each child's result numbers. The children
// are forked back to back, so that all of them start from the same process state.
std::vector<std::vector<double>> CalibrateInChildren(const SyntheticRig& rig, std::size_t count) {
    // A process ID of -1 marks a child that was never started, and it is also what fork returns on
    // failure. The collecting loop skips both cases, so fewer results come back and the caller has
    // to check their number.
    std::vector<std::pair<pid_t, int>> children(count, {-1, -1});
    for (auto& [child, output] : children) {
        int ends[2];
        if (pipe(ends) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            break;
        }
        child = fork();
        if (child == 0) {
            close(ends[0]);
            std::vector<Camera> cameras = rig.StartCameras();
            std::vector<Object> objects;
            CalibrateCameras(cameras, objects, rig.observations);
            const std::vector<double> numbers = ResultNumbers(cameras, objects);
            const auto size = static_cast<ssize_t>(numbers.size() * sizeof(double));
            // The exit status tells the parent whether all bytes went out. _exit skips the exit
            // handlers and the flushing of buffers that the child inherited, so the test program's
            // own output is not printed twice and no further tests run in the child.
            _exit(write(ends[1], numbers.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
        }
        // The parent must give up its copy of the writing end. While any copy is open, read waits
        // for more data instead of reporting the end, and the collecting loop would hang after the
        // last number.
        close(ends[1]);
        output = ends[0];
    }
    std::vector<std::vector<double>> results;
    for (const auto& [child, output] : children) {
        if (child <= 0) {
            continue;
        }
        std::vector<double>& numbers = results.emplace_back();
        double value = 0;
        // The pipe is drained before the child is waited for. The other way round, a child with
        // more output than the pipe can buffer would block in write while the parent blocks in
        // waitpid.
        while (read(output, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
            numbers.push_back(value);
        }
        close(output);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    return results;
}

// The bundle adjustment must add up its residuals in one fixed order: with the solver's worker
// threads, the same start gave calibrations that differed in the fifth digit.
std::vector<double> CalibrateHere(const SyntheticRig& rig) {
    // Runs in the test process itself, unlike CalibrateInChildren, so what earlier calls did to
    // the heap is still there for the next one.
    std::vector<Camera> cameras = rig.StartCameras();
    std::vector<Object> objects;
    CalibrateCameras(cameras, objects, rig.observations);
    return ResultNumbers(cameras, objects);
}

// Between the calibrations the heap is left in a different state each time, as it is in a
// long-running engine: the first estimate once followed the alignment of scratch buffers, and the
// solver may order its work by the addresses of the parameter blocks. Thirty views: with fewer,
// the first estimates happened to agree.
TEST(CalibrateCameras, EqualInputGivesBitIdenticalResultsWhateverTheHeapHolds) {
    const SyntheticRig rig = MakeSyntheticRig({2, 30, {500}, 0.1, 7});
    const std::vector<double> first = CalibrateHere(rig);
    ASSERT_FALSE(first.empty());
    // Declared outside the loop so that the blocks stay alive during the calibrations that follow:
    // 40 are added before run 1 and 80 more before run 2.
    std::vector<std::vector<char>> kept;
    for (std::size_t run = 1; run <= 2; ++run) {
        for (std::size_t block = 0; block < 40 * run; ++block) {
            // Sizes from 1 to 6000 bytes that look irregular but are the same each time, so that a
            // failure can be repeated. Run 1 begins with 104729 % 6000 + 1 = 2730 bytes, followed
            // by 4649.
            kept.emplace_back((block * 7919 + run * 104729) % 6000 + 1);
        }
        for (std::size_t block = run % 3; block < kept.size(); block += 3) {
            kept[block] = {};
        }
        const std::vector<double> again = CalibrateHere(rig);
        // The sizes must agree before memcmp reads that many bytes from both lists. Comparing
        // bytes is stricter than comparing values: it also tells 0.0 from -0.0.
        ASSERT_EQ(again.size(), first.size());
        EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(double)), 0) << "run " << run;
    }
}

TEST(CalibrateCameras, EqualInputGivesBitIdenticalResults) {
    const SyntheticRig rig = MakeSyntheticRig({2, 8, {500}, 0.1, 7});
    const std::vector<std::vector<double>> results = CalibrateInChildren(rig, 4);
    // A child that could not be started is missing from the results, and one that died early may
    // have sent nothing. Both must stop the test here, or the comparison with run 0 would prove
    // nothing.
    ASSERT_EQ(results.size(), 4u);
    ASSERT_FALSE(results[0].empty());
    for (std::size_t run = 1; run < results.size(); ++run) {
        ASSERT_EQ(results[run].size(), results[0].size());
        EXPECT_EQ(std::memcmp(results[run].data(), results[0].data(), results[0].size() * sizeof(double)), 0)
            << "run " << run;
    }
}

// The cameras are taken by value because the calibration writes into them: one start list can
// serve many calls, and a braced list can be passed directly.
void ExpectFailure(std::vector<Camera> cameras, const std::vector<Observation>& observations,
                   const std::string& message, int minimumObjects = 1, int minimumPoints = 8) {
    // The list already holds three entries, so the refusals are tested with an output that is not
    // empty.
    std::vector<Object> objects(3);
    try {
        CalibrateCameras(cameras, objects, observations, {}, minimumObjects, minimumPoints);
        ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const Kor::Exception& error) {
        // The whole text is compared. An exception of another type is not caught here and fails
        // the test by itself.
        EXPECT_EQ(error.Message(), message);
    }
}

TEST(CalibrateCameras, RefusesBadArgumentsWithClearMessages) {
    const SyntheticRig rig = MakeSyntheticRig({2, 4, {500}, 0.1, 3});
    const std::vector<Camera> start = rig.StartCameras();
    // The bad observation comes last, after all the good ones, so a check that looks only at the
    // first few entries would miss it.
    auto withObservation = [&rig](const Observation& extra) {
        std::vector<Observation> observations = rig.observations;
        observations.push_back(extra);
        return observations;
    };
    // The bad entries are copies of a good observation with a single field changed, so that
    // nothing but that field can be the cause of the refusal.
    Observation negativeCamera = rig.observations[0];
    negativeCamera.camera = -1;
    Observation negativeObject = rig.observations[0];
    negativeObject.object = -2;
    Observation hugeObject = rig.observations[0];
    // The largest int. The object list reaches up to the highest ID, so without a limit this one
    // observation would ask for more than two billion entries, and adding one to the ID would
    // overflow.
    hugeObject.object = 2147483647;
    std::vector<Camera> withoutFocus = start;
    withoutFocus[1].focusParameters.clear();
    std::vector<Camera> zeroWidth = start;
    zeroWidth[0].resolution.width = 0;

    ExpectFailure(start, rig.observations, "Assertion failed: minimumObjectsPerCamera >= 1", 0);
    ExpectFailure(start, rig.observations, "Assertion failed: minimumPointsPerObject >= 3", 1, 2);
    ExpectFailure({}, rig.observations,
                  "There are no cameras to calibrate.  The cameras list must have at least one camera.");
    ExpectFailure(start, withObservation(negativeCamera), "Calibration camera IDs cannot be negative.");
    ExpectFailure(start, withObservation(negativeObject), "Calibration object IDs cannot be negative.");
    ExpectFailure(start, withObservation(hugeObject), "Calibration object IDs cannot be larger than 1000000.");
    ExpectFailure(withoutFocus, rig.observations,
                  "Camera 1 has no focus parameters.  Every camera needs at least one focus value to calibrate.");
    ExpectFailure(zeroWidth, rig.observations, "Camera 0 resolution is invalid.  Width and height must be positive.");
    // The rig has four card poses, one fewer than the five asked for.
    ExpectFailure(start, rig.observations, "Cannot calibrate camera 0.  At least 5 objects are required.", 5);
}

TEST(CalibrateCameras, IgnoresObjectsWithTooFewOrCollinearPoints) {
    const SyntheticRig rig = MakeSyntheticRig({1, 4, {500}, 0.1, 3});
    // Keep only the first row of corners of every object: ten points on one line.
    std::vector<Observation> oneRow;
    for (const Observation& observation : rig.observations) {
        // An exact comparison works because the card coordinates carry no noise; only the image
        // points do. Ten points are more than the required eight, so the refusal comes from their
        // lying on one line and not from their number.
        if (observation.objectPoint[1] == 20) {
            oneRow.push_back(observation);
        }
    }
    ExpectFailure(rig.StartCameras(), oneRow, "Cannot calibrate camera 0.  At least 1 objects are required.");
    // 80 points per object, but 81 asked for.
    ExpectFailure(rig.StartCameras(), rig.observations, "Cannot calibrate camera 0.  At least 1 objects are required.",
                  1, 81);
}

TEST(CalibrateCameras, NamesEveryCameraThatCannotBePlaced) {
    SyntheticRig rig = MakeSyntheticRig({3, 6, {500}, 0.1, 5});
    // Cameras 1 and 2 see objects that camera 0 never saw.
    std::vector<Observation> observations;
    for (const Observation& observation : rig.observations) {
        // Keeps an observation when both sides agree: camera 0 with objects 0 to 2, and the other
        // cameras with objects 3 to 5. Camera 2 with object 4 gives false == false and stays;
        // camera 0 with object 4 gives true == false and goes. No object then links camera 0 to
        // the others.
        if ((observation.camera == 0) == (observation.object < 3)) {
            observations.push_back(observation);
        }
    }
    // This message counts cameras from one, so "2 3" means indexes 1 and 2. The messages about
    // missing focus parameters and a bad resolution use the index itself.
    ExpectFailure(rig.StartCameras(), observations, "Calibration failed.  Cannot determine extrinsics for camera 2 3.");
}

// Collects the log lines written while it exists.
class LogLines : public google::LogSink {
public:
    // glog keeps only a pointer to the sink, so it has to be removed before the object goes away;
    // tying both to the lifetime does that even when a test leaves early.
    LogLines() { google::AddLogSink(this); }
    ~LogLines() override { google::RemoveLogSink(this); }
    // glog holds its own locks during this call, so nothing in here may log. The text is taken by
    // its length, which leaves out the line end.
    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override {
        lines.emplace_back(message, length);
    }
    std::vector<std::string> lines;
};

TEST(CalibrateCameras, LogsWhichCamerasAndObjectsEachPassAdds) {
    // Camera 0 saw objects 0 to 2; camera 1 saw them too but nothing of its own.
    const SyntheticRig rig = MakeSyntheticRig({2, 3, {500}, 0.1, 3});
    std::vector<Camera> cameras = rig.StartCameras();
    std::vector<Object> objects;
    // Created right before the call, so that the first line collected is the calibration's own and
    // not one from building the rig.
    LogLines log;
    CalibrateCameras(cameras, objects, rig.observations, {}, 1, 8);
    std::vector<std::string> passes;
    for (const std::string& line : log.lines) {
        // rfind with position 0 can match only at the start of the line, which makes it a test for
        // the prefix.
        if (line.rfind("Adding cameras", 0) == 0) {
            passes.push_back(line);
        }
    }
    EXPECT_EQ(passes, (std::vector<std::string>{"Adding cameras [0] and objects [0, 1, 2] to calibration.",
                                                "Adding cameras [1] and objects [] to calibration."}));
    EXPECT_EQ(log.lines.front(), "Camera calibration started.");
    EXPECT_EQ(log.lines.back().rfind("Camera calibration finished. [", 0), 0u);
}

TEST(CalibrateCameras, KeepsUnobservedObjectIndexesAsNotFound) {
    SyntheticRig rig = MakeSyntheticRig({1, 5, {500}, 0.1, 11});
    for (Observation& observation : rig.observations) {
        // Doubling turns the indexes 0 to 4 into 0, 2, 4, 6 and 8. The list must then have 9
        // entries, one more than the highest index, with the odd ones never observed.
        observation.object *= 2;
    }
    std::vector<Camera> cameras = rig.StartCameras();
    std::vector<Object> objects;
    CalibrateCameras(cameras, objects, rig.observations);
    ASSERT_EQ(objects.size(), 9u);
    for (std::size_t o = 0; o < objects.size(); ++o) {
        EXPECT_EQ(objects[o].found, o % 2 == 0) << o;
    }
    // An object that was not found has an all-zero pose, which is also a valid pose at the world
    // origin. Only the found mark tells the two apart.
    EXPECT_EQ(objects[1].rotation, cv::Vec3d(0, 0, 0));
    EXPECT_EQ(objects[1].translation, cv::Vec3d(0, 0, 0));
}

} // namespace
