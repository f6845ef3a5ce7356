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
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/MultiScannerTurntable.h"
#include "Kor/Sorn/Calibration/TurntableCalibrator.h"
#include "Kor/Sorn/CalibrationFiles.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using Kor::Calibration::Camera;
using Kor::Sorn::Calibration::TurntableCalibrator;
using Kor::Testing::CalibrationWorkspace;

constexpr int focus = 300;
const cv::Size imageSize(1024, 760);

double Degrees(double radians) {
    return radians * 180 / M_PI;
}

double AngleBetween(const cv::Vec3d& a, const cv::Vec3d& b) {
    return Degrees(std::acos(std::clamp(a.dot(b) / (cv::norm(a) * cv::norm(b)), -1.0, 1.0)));
}

// The calibrated stereo rig of the scanner: 1024 × 760, 42.75° across, baseline 160, toed in
// by 20°, no distortion.
std::vector<Camera> RigCameras() {
    std::vector<Camera> cameras(2);
    const double f = Kor::FocalLength(42.75, imageSize.width);
    for (int c = 0; c < 2; ++c) {
        const double side = c == 0 ? -1 : 1;
        Camera& camera = cameras[static_cast<std::size_t>(c)];
        camera.rotation = {0, -side * 20 * M_PI / 360, 0};
        camera.translation = {side * 80, 0, 0};
        camera.resolution = imageSize;
        Kor::Calibration::FocusParameters parameters;
        parameters.focalLength = {f, f};
        parameters.principalPoint = {imageSize.width / 2.0, imageSize.height / 2.0};
        camera.focusParameters.emplace(focus, parameters);
    }
    return cameras;
}

// A second scanner above the first, looking down by 10°.
std::vector<Camera> RaisedRigCameras() {
    std::vector<Camera> cameras = RigCameras();
    const Kor::RigidTransform raise(cv::Vec3d(-10 * M_PI / 180, 0, 0), cv::Vec3d(0, -120, 0));
    for (Camera& camera : cameras) {
        const Kor::RigidTransform moved = raise.Apply(Kor::RigidTransform(camera.rotation, camera.translation));
        cv::Vec3d rotation;
        cv::Rodrigues(moved.rotation, rotation);
        camera.rotation = rotation;
        camera.translation = moved.translation;
    }
    return cameras;
}

// A turntable 650 in front of the rig whose axis leans 30° towards it, and the first default
// card standing upright on it, its bottom edge resting on the surface 20 beside the axis; the
// turntable is photographed at 7 angles, 15° apart, from -45° (turning the other way from +45°
// when the direction is -1).
struct TurntableScene {
    TurntableScene(int direction, const std::vector<Camera>& cameras) {
        const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
        axis = {0, -c, -s};
        turntable = Kor::RigidTransform(cv::Matx33d(1, 0, 0, 0, -s, -c, 0, c, -s), cv::Vec3d(0, 150, 650));
        const double c6 = std::cos(M_PI / 3), s6 = std::sin(M_PI / 3);
        const cv::Matx33d onTurntable(1, 0, 0, 0, -c6, s6, 0, -s6, -c6);
        const auto& card = Kor::Sorn::Calibration::DefaultCards()[0];
        const double bottom = card.Size().height * card.SquareLength() + card.BottomMargin();
        const cv::Vec3d edgeMiddle(card.Size().width * card.SquareLength() / 2, bottom, 0);
        board = Kor::RigidTransform(onTurntable, cv::Vec3d(0, 20, 0) - onTurntable * edgeMiddle);

        Kor::Testing::RenderedCard rendered(card);
        for (int pose = 0; pose < 7; ++pose) {
            const double angle = direction * (-45 + 15 * pose) * M_PI / 180;
            const Kor::RigidTransform turn(cv::Vec3d(0, 0, angle), cv::Vec3d(0, 0, 0));
            const Kor::RigidTransform cardToWorld = turntable.Apply(turn.Apply(board));
            for (int c = 0; c < 2; ++c) {
                const Camera& camera = cameras[static_cast<std::size_t>(c)];
                const auto& parameters = camera.focusParameters.at(focus);
                const cv::Matx33d K(parameters.focalLength[0], 0, parameters.principalPoint[0], 0,
                                    parameters.focalLength[1], parameters.principalPoint[1], 0, 0, 1);
                const Kor::RigidTransform cardToCamera = camera.GetCamera(focus).WorldToCamera().Apply(cardToWorld);
                images.push_back({c, pose,
                                  rendered.Render(K, cardToCamera.rotation, cardToCamera.translation, imageSize,
                                                  static_cast<unsigned>(100 + 2 * pose + c))});
            }
        }
    }

    struct Image {
        int camera;
        int pose;
        cv::Mat image;
    };
    cv::Vec3d axis;
    Kor::RigidTransform turntable;
    Kor::RigidTransform board;
    std::vector<Image> images;
};

cv::Vec3d Axis(const Kor::Sorn::Calibration::TurntableResult& result) {
    cv::Matx33d rotation;
    cv::Rodrigues(result.turntable.rotation, rotation);
    return {rotation(0, 2), rotation(1, 2), rotation(2, 2)};
}

Kor::Sorn::Calibration::TurntableResult CalibrateScene(const CalibrationWorkspace& workspace, bool reverse, int flags,
                                                       const TurntableScene& scene, const std::vector<Camera>& cameras) {
    TurntableCalibrator calibrator("Turntable.json", workspace.result, workspace.run,
                                   Kor::Sorn::Calibration::DefaultCards(), cameras, reverse);
    for (const auto& image : scene.images) {
        calibrator.AddCapture(image.image, focus, image.camera, image.pose);
    }
    const std::string report = calibrator.Calibrate([](const std::string&) {}, flags, 5, 2);
    EXPECT_EQ(report.rfind("Turntable calibration results:", 0), 0u) << report;
    return Kor::Sorn::ReadTurntableCalibration(workspace.result + "/Turntable.json");
}

const TurntableScene& Scene(int direction = 1) {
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
        EXPECT_FALSE(fs::exists(workspace.run));
        EXPECT_LT(AngleBetween(Axis(result), Scene().axis), 0.2);
        EXPECT_LT(cv::norm(result.turntable.translation - Scene().turntable.translation), 0.5)
            << result.turntable.translation << " against " << Scene().turntable.translation;
        ASSERT_EQ(result.angles.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) {
            const double expected = reverse ? std::fmod(360 - 15.0 * i, 360) : 15.0 * i;
            EXPECT_TRUE(result.angles[i].found);
            double difference = std::fmod(std::abs(result.angles[i].angle - expected), 360);
            difference = std::min(difference, 360 - difference);
            EXPECT_LT(difference, 0.2) << "capture " << i << ": " << result.angles[i].angle;
        }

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
        if (image.pose == 0) {
            calibrator.AddCapture(image.image, focus, image.camera, image.pose);
        }
    }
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
    const std::string command = "cd '" + resultDirectory + "' && timeout 60 zip -q -r '" + archive +
                                "' Details/Parameters.json Details/Observations.bin";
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
    CalibrateScene(first, false, flags, Scene(), RigCameras());
    CalibrateScene(second, false, flags, raisedScene, RaisedRigCameras());
    using Kor::Sorn::Calibration::Data;
    const std::vector<Data> data = {
        Data(PackRecords(first.result, first.root / "first.zip")),
        Data(second.result + "/Details/Parameters.json", second.result + "/Details/Observations.bin"),
    };
    ASSERT_EQ(data[0].cameras.size(), 2u);
    ASSERT_EQ(data[0].captures.size(), 14u);
    EXPECT_FALSE(data[0].observations.empty());

    const auto results = Kor::Sorn::Calibration::CalibrateTurntable(data, flags, 5, [](const std::string&) {});
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].turntable.rotation, results[1].turntable.rotation);
    EXPECT_EQ(results[0].turntable.translation, results[1].turntable.translation);
    EXPECT_LT(AngleBetween(Axis(results[0]), Scene().axis), 0.2);
    EXPECT_LT(cv::norm(results[0].turntable.translation - Scene().turntable.translation), 0.5);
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
    std::vector<Data> different = data;
    different[1].captures.pop_back();
    EXPECT_EQ(Kor::Testing::ThrownMessage(
                  [&] { Kor::Sorn::Calibration::CalibrateTurntable(different, flags, 5, {}); }),
              "Calibration data sets must have the same captures.");
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Kor::Sorn::Calibration::CalibrateTurntable(data, flags, 0.001, {}); })
                  .rfind("Calibration is rejected due to large RMSE.  RMSE must be less than 0.001000, got ", 0),
              0u);
}

} // namespace
