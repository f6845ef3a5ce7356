/*
 * Calibrates turntables from rendered scenes whose axis, position and cameras are known, and
 * compares the results with that truth. CalibrateScene feeds a scene's images to a
 * TurntableCalibrator, runs it and reads the result back from the file it wrote; Calibrate does so
 * for the shared scenes of Scene. The same runs leave records under Details in the result
 * directory, which the two-scanner test loads as Data and calibrates together. Other tests cover
 * too few turntable positions, data sets that do not match and an error limit that cannot be met.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "CalibratorFixture.h"
#include "Kor/Core/Camera.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/MultiScannerTurntable.h"
#include "Kor/Sorn/Calibration/TurntableCalibrator.h"
#include "Support/Patience.h"
#include "Support/ThrownMessage.h"
#include "Support/TurntableScene.h"

namespace {

namespace fs = std::filesystem;
using Kor::Calibration::Camera;
using Kor::Sorn::Calibration::TurntableCalibrator;
using Kor::Testing::CalibrationWorkspace;

using Kor::Testing::RigCameras;
using Kor::Testing::TurntableScene;
constexpr int focus = Kor::Testing::turntableSceneFocus;
const cv::Size imageSize = Kor::Testing::turntableSceneSize;

double Degrees(double radians) {
    return radians * 180 / M_PI;
}

// Rounding can push the quotient slightly above 1 for parallel vectors, where acos would give NaN,
// so it is clamped first. Neither vector may be zero.
double AngleBetween(const cv::Vec3d& a, const cv::Vec3d& b) {
    return Degrees(std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0)));
}

// A second scanner above the first, looking down by 10°.
std::vector<Camera> RaisedRigCameras() {
    std::vector<Camera> cameras = RigCameras();
    const Kor::RigidTransform raise(cv::Vec3d(-10 * M_PI / 180, 0, 0), cv::Vec3d(0, -120, 0));
    for (Camera& camera : cameras) {
        const Kor::RigidTransform moved = raise.Apply(Kor::RigidTransform(camera.rotation, camera.translation));
        cv::Vec3d rotation;
        // The moved rotation is a 3 x 3 matrix, while a camera holds a rotation vector, so it is
        // converted back.
        cv::Rodrigues(moved.rotation, rotation);
        camera.rotation = rotation;
        camera.translation = moved.translation;
    }
    return cameras;
}

cv::Vec3d Axis(const Kor::Sorn::Calibration::TurntableResult& result) {
    cv::Matx33d rotation;
    cv::Rodrigues(result.turntable.rotation, rotation);
    // The third column of the matrix is where the rotation takes the z axis (0, 0, 1), so this is
    // the turntable's own z axis as a unit vector. A zero rotation gives (0, 0, 1).
    return {rotation(0, 2), rotation(1, 2), rotation(2, 2)};
}

Kor::Sorn::Calibration::TurntableResult CalibrateScene(const CalibrationWorkspace& workspace, bool reverse, int flags,
                                                       const TurntableScene& scene, const std::vector<Camera>& cameras) {
    TurntableCalibrator calibrator("Turntable.json", workspace.result, workspace.run,
                                   Kor::Sorn::Calibration::DefaultCards(), cameras, reverse);
    // All captures must be added before Calibrate, which works on what has been collected. The
    // pose number tells which images show the same turntable position.
    for (const auto& image : scene.images) {
        calibrator.AddCapture(image.image, focus, image.camera, image.pose);
    }
    const std::string report = calibrator.Calibrate([](const std::string&) {}, flags, 5, 2);
    // A search with rfind from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the report open.
    EXPECT_EQ(report.rfind("Turntable calibration results:", 0), 0u) << report;
    return Kor::Sorn::ReadTurntableCalibration(workspace.result + "/Turntable.json");
}

const TurntableScene& Scene(int direction = 1) {
    // Both scenes are built on the first call, whichever direction is asked for, and then shared
    // by the tests in this process. The returned reference stays valid throughout the tests.
    static const TurntableScene forward(1, RigCameras());
    static const TurntableScene backward(-1, RigCameras());
    return direction > 0 ? forward : backward;
}

Kor::Sorn::Calibration::TurntableResult Calibrate(const CalibrationWorkspace& workspace, bool reverse, int flags,
                                                  int direction = 1) {
    return CalibrateScene(workspace, reverse, flags, Scene(direction), RigCameras());
}

// The run finds the turntable's axis, the angle of every capture and the point where the axis
// meets the surface the card stands on, for a turntable turning either way when it is told the
// way; told the wrong way, the same captures give the opposite axis.
TEST(TurntableCalibratorTest, FindsTheTurntableOfARenderedScene) {
    for (const bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reversed" : "forward");
        const int direction = reverse ? -1 : 1;
        CalibrationWorkspace workspace;
        const auto result = Calibrate(workspace, reverse, Kor::Calibration::USE_INTRINSIC_GUESS, direction);
        // A successful run leaves no run directory behind.
        EXPECT_FALSE(fs::exists(workspace.run));
        // The forward scene is the reference for both directions: the turntable stands the same
        // way, and only the order of its angles changes.
        EXPECT_LT(AngleBetween(Axis(result), Scene().axis), 0.2);
        EXPECT_LT(cv::norm(result.turntable.translation - Scene().turntable.translation), 0.5)
            << result.turntable.translation << " against " << Scene().turntable.translation;
        // This has to stop the test on failure, since the loop below indexes seven angles.
        ASSERT_EQ(result.angles.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) {
            // Forward angles go 0, 15, up to 90. Reversed ones go 0, 345, down to 270; the outer
            // fmod turns the 360 of capture 0 into 0.
            const double expected = reverse ? std::fmod(360 - 15.0 * i, 360) : 15.0 * i;
            EXPECT_TRUE(result.angles[i].found);
            double difference = std::fmod(std::abs(result.angles[i].angle - expected), 360);
            // Angles wrap around, so the shorter way counts: 359.9 found against 0 expected
            // differs by 359.9 at first, then by min(359.9, 0.1) = 0.1.
            difference = std::min(difference, 360 - difference);
            EXPECT_LT(difference, 0.2) << "capture " << i << ": " << result.angles[i].angle;
        }

        // The second run gets its own workspace, so that it cannot read or overwrite files of the
        // first.
        CalibrationWorkspace wrongWay;
        EXPECT_LT(AngleBetween(Axis(Calibrate(wrongWay, !reverse, Kor::Calibration::USE_INTRINSIC_GUESS, direction)),
                               -Scene().axis),
                  0.2);
    }
}

// With flags 0 the run starts its intrinsics afresh from its own captures, as the client runs
// it; the focal lengths it finds are recorded with the test's output.
TEST(TurntableCalibratorTest, FlagsZeroEstimatesTheIntrinsicsAgain) {
    CalibrationWorkspace workspace;
    const auto result = Calibrate(workspace, false, 0);
    const double f = Kor::FocalLength(42.75, imageSize.width);
    for (std::size_t c = 0; c < 2; ++c) {
        const auto& parameters = result.cameras[c].focusParameters.at(focus);
        // The worse of the two focal lengths counts. If f were 1500 and the values found 1503 and
        // 1494, the error would be 6, or 0.4 %, within the 1 % allowed below.
        const double error = std::max(std::abs(parameters.focalLength[0] - f), std::abs(parameters.focalLength[1] - f));
        RecordProperty("focal_error_percent_camera_" + std::to_string(c), std::to_string(100 * error / f));
        std::cout << "flags 0, camera " << c << ": focal lengths " << parameters.focalLength << " against " << f
                  << " (" << 100 * error / f << " %)" << std::endl;
        EXPECT_LT(error / f, 0.01);
    }
}

TEST(TurntableCalibratorTest, OneTurntablePositionIsNotEnough) {
    CalibrationWorkspace workspace;
    TurntableCalibrator calibrator("Turntable.json", workspace.result, workspace.run,
                                   Kor::Sorn::Calibration::DefaultCards(), RigCameras(), false);
    for (const auto& image : Scene().images) {
        // Images of both cameras are kept, but of one turntable position only, which falls short
        // of the two objects required.
        if (image.pose == 0) {
            calibrator.AddCapture(image.image, focus, image.camera, image.pose);
        }
    }
    // Taken after the captures are added, so the comparison below shows that the failed Calibrate
    // itself changes nothing in the result directory.
    const std::string before = CalibrationWorkspace::Snapshot(workspace.result);
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                  calibrator.Calibrate([](const std::string&) {}, Kor::Calibration::USE_INTRINSIC_GUESS, 5, 2);
              }),
              "Not enough calibration objects were found.  At least 2 objects are required.");
    EXPECT_EQ(CalibrationWorkspace::Snapshot(workspace.result), before);
    EXPECT_EQ(TurntableCalibrator().Descriptor(), "Turntable calibration");
}

// Packs a run's records as a scanner would send them, with the zip tool (given a minute).
std::string PackRecords(const std::string& resultDirectory, const std::string& archive) {
    const std::string command = "cd '" + resultDirectory + "' && timeout " + Kor::Testing::PatientTimeout() +
                                " zip -q -r '" + archive + "' Details/Parameters.json Details/Observations.bin";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("Cannot pack the records with: " + command + " (is the zip tool installed?)");
    }
    return archive;
}

// Two scanners that recorded the same turntable positions, read back from their archives, give
// one common turntable where each alone finds it, and each result keeps its own two cameras.
TEST(MultiScannerTurntableTest, TwoScannersShareOneTurntable) {
    const int flags = Kor::Calibration::USE_INTRINSIC_GUESS;
    static const TurntableScene raisedScene(1, RaisedRigCameras());
    CalibrationWorkspace first;
    CalibrationWorkspace second;
    // These results are not used. The runs are made for the Details records they leave, so they
    // must come before the Data objects are built.
    CalibrateScene(first, false, flags, Scene(), RigCameras());
    CalibrateScene(second, false, flags, raisedScene, RaisedRigCameras());
    using Kor::Sorn::Calibration::Data;
    // One set is read from an archive and the other from its two loose files, so both constructors
    // have to give data that can be combined.
    const std::vector<Data> data = {
        Data(PackRecords(first.result, first.root / "first.zip")),
        Data(second.result + "/Details/Parameters.json", second.result + "/Details/Observations.bin"),
    };
    ASSERT_EQ(data[0].cameras.size(), 2u);
    // Seven turntable positions seen by two cameras make 14 captures.
    ASSERT_EQ(data[0].captures.size(), 14u);
    EXPECT_FALSE(data[0].observations.empty());

    const auto results = Kor::Sorn::Calibration::CalibrateTurntable(data, flags, 5, [](const std::string&) {});
    ASSERT_EQ(results.size(), 2u);
    // Compared exactly, not within a tolerance: both results must carry the one shared turntable,
    // not two close estimates.
    EXPECT_EQ(results[0].turntable.rotation, results[1].turntable.rotation);
    EXPECT_EQ(results[0].turntable.translation, results[1].turntable.translation);
    EXPECT_LT(AngleBetween(Axis(results[0]), Scene().axis), 0.2);
    EXPECT_LT(cv::norm(results[0].turntable.translation - Scene().turntable.translation), 0.5);
    // The order must be that of the data sets, because results[i] is compared with truth[i].
    const std::vector<std::vector<Camera>> truth = {RigCameras(), RaisedRigCameras()};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("scanner " + std::to_string(i));
        ASSERT_EQ(results[i].cameras.size(), 2u);
        EXPECT_EQ(results[i].reprojectionErrors.perCamera.size(), 2u);
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_LT(cv::norm(results[i].cameras[c].translation - truth[i][c].translation), 1.0) << "camera " << c;
        }
    }

    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Kor::Sorn::Calibration::CalibrateTurntable({}, flags, 5, {}); }),
              "At least one calibration data set is required.");
    // Changed on a copy, as the last check still needs the intact sets. One set now has 13
    // captures against 14.
    std::vector<Data> different = data;
    different[1].captures.pop_back();
    EXPECT_EQ(Kor::Testing::ThrownMessage(
                  [&] { Kor::Sorn::Calibration::CalibrateTurntable(different, flags, 5, {}); }),
              "Calibration data sets must have the same captures.");
    // The limit of 0.001 is too small for these images, so the run is rejected after solving. The
    // error reached is not fixed, so only the text before it is compared.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Kor::Sorn::Calibration::CalibrateTurntable(data, flags, 0.001, {}); })
                  .rfind("Calibration is rejected due to large RMSE.  RMSE must be less than 0.001000, got ", 0),
              0u);
}

} // namespace
