#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CalibratorFixture.h"
#include "Kor/Core/Camera.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/CalibrationFiles.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using Kor::Sorn::Calibration::CameraCalibrator;
using Kor::Testing::CalibrationWorkspace;
using Kor::Testing::ReadFileBytes;

// The placements of the capture plan, rendered into both cameras of a known stereo rig: the plan's
// own rig at twice its resolution (1024 × 760, 42.75° across, baseline 160, toed in by 20°).
struct PlannedCaptures {
    struct Capture {
        int camera;
        int focus;
        int pose;
        cv::Mat image;
    };

    PlannedCaptures() {
        const cv::Size size(1024, 760);
        const double f = Kor::FocalLength(42.75, size.width);
        truthFocalLength = f;
        const cv::Matx33d K(f, 0, size.width / 2.0, 0, f, size.height / 2.0, 0, 0, 1);
        std::array<Kor::RigidTransform, 2> worldToCamera;
        for (int c = 0; c < 2; ++c) {
            Kor::Camera camera;
            const double side = c == 0 ? -1 : 1;
            camera.rotation = {0, -side * 20 * M_PI / 360, 0};
            camera.translation = {side * 80, 0, 0};
            worldToCamera[static_cast<std::size_t>(c)] = camera.WorldToCamera();
        }
        const auto& card = Kor::Sorn::Calibration::DefaultCards()[0];
        Kor::Testing::RenderedCard rendered(card);
        const double s = card.SquareLength();
        const cv::Vec3d centre(s * card.Size().width / 2, s * card.Size().height / 2, 0);
        // The plan's placements, as the plan itself lists them.
        const double placements[][7] = {
#include "PlannedPlacements.inc"
        };
        int pose = 0;
        for (const auto& p : placements) {
            const cv::Matx33d R = Kor::RotateAxesYXZ(p[4], p[5], p[6]);
            const cv::Vec3d t(p[1], p[2], p[3]);
            for (int c = 0; c < 2; ++c) {
                const Kor::RigidTransform& w = worldToCamera[static_cast<std::size_t>(c)];
                const cv::Matx33d rotation = w.rotation * R;
                const cv::Vec3d translation = w.rotation * (t - R * centre) + w.translation;
                captures.push_back({c, static_cast<int>(p[0]), pose,
                                    rendered.Render(K, rotation, translation, size,
                                                    static_cast<unsigned>(2 * pose + c + 1))});
            }
            ++pose;
        }
    }

    std::vector<Capture> captures;
    double truthFocalLength = 0;
};

const PlannedCaptures& Captures() {
    static const PlannedCaptures captures;
    return captures;
}

std::string Calibrate(const CalibrationWorkspace& workspace, double maximumRmse) {
    CameraCalibrator calibrator("Cameras.json", workspace.result, workspace.run,
                                Kor::Sorn::Calibration::DefaultCards());
    for (const auto& capture : Captures().captures) {
        calibrator.AddCapture(capture.image, capture.focus, capture.camera, capture.pose);
    }
    return calibrator.Calibrate([](const std::string&) {}, 0, maximumRmse, 2);
}

// The whole plan captured with a known rig calibrates back to the rig; a run held to an
// impossible limit leaves the accepted calibration exactly as it was.
TEST(CameraCalibratorTest, PlannedCapturesCalibrateTheRig) {
    CalibrationWorkspace workspace;
    const std::string report = Calibrate(workspace, 5);
    EXPECT_EQ(report.rfind("Camera calibration results:", 0), 0u) << report;
    EXPECT_FALSE(fs::exists(workspace.run));
    for (const char* file : {"Cameras.json", "Details/Objects.bin", "Details/Observations.bin",
                             "Details/Parameters.json", "Details/Results.txt"}) {
        EXPECT_TRUE(fs::exists(workspace.result + "/" + file)) << file;
    }
    EXPECT_FALSE(fs::exists(workspace.result + "/Result.txt")) << "the old result was replaced";

    const auto result = Kor::Sorn::ReadCameraCalibration(workspace.result + "/Cameras.json");
    const double f = Captures().truthFocalLength;
    for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(result.cameras[c].focusParameters.size(), 4u);
        for (const auto& [focus, parameters] : result.cameras[c].focusParameters) {
            SCOPED_TRACE("camera " + std::to_string(c) + " focus " + std::to_string(focus));
            EXPECT_NEAR(parameters.focalLength[0], f, 0.003 * f);
            EXPECT_NEAR(parameters.focalLength[1], f, 0.003 * f);
        }
    }
    EXPECT_NEAR(cv::norm(result.cameras[1].translation - result.cameras[0].translation), 160, 0.2);
    EXPECT_LT(result.reprojectionErrors.allCameras.rmse, 0.5);

    const std::string before = CalibrationWorkspace::Snapshot(workspace.result);
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Calibrate(workspace, 0.001); }).rfind(
                  "Camera calibration is rejected due to large RMSE.  RMSE must be less than 0.001000, got ", 0),
              0u);
    EXPECT_EQ(CalibrationWorkspace::Snapshot(workspace.result), before);
    EXPECT_EQ(ReadFileBytes(workspace.run + "/Details/Results.txt").rfind("Camera calibration results:", 0), 0u);
}

TEST(CameraCalibratorTest, DescriptorAndPlan) {
    EXPECT_EQ(CameraCalibrator().Descriptor(), "Camera calibration");
    EXPECT_EQ(&CameraCalibrator::CaptureTargets(), &CameraCalibrator::CaptureTargets());
    EXPECT_EQ(CameraCalibrator::CaptureTargets().size(), 57u);
}

} // namespace
