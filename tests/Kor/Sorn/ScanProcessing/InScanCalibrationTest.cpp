#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/CalibrateCameras.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/StructuredLight/ProcessCapture.h"
#include "Support/LogCapture.h"
#include "Support/NonRegularFiles.h"
#include "Support/PathFaults.h"
#include "Support/RenderedCard.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/ThrownMessage.h"
#include "SyntheticScan.h"

namespace {

std::atomic<bool> calibrationGivesNaN{false};

} // namespace

// The camera calibration, replaced in this test binary so that a test can make it end with
// cameras that are not numbers, as a degenerate solve can; otherwise the library's own runs.
void Kor::Calibration::CalibrateCameras(std::vector<Camera>& cameras, std::vector<Object>& objects,
                                        const std::vector<Observation>& observations,
                                        const std::function<void(const std::string&)>& progress,
                                        int minimumObjectsPerCamera, int minimumPointsPerObject) {
    using Function = void (*)(std::vector<Camera>&, std::vector<Object>&, const std::vector<Observation>&,
                              const std::function<void(const std::string&)>&, int, int);
    static const auto next = reinterpret_cast<Function>(
        dlsym(RTLD_NEXT,
              "_ZN3Kor11Calibration16CalibrateCamerasERSt6vectorINS0_6CameraESaIS2_EERS1_INS0_6ObjectESaIS6_EERKS1_"
              "INS0_11ObservationESaISA_EERKSt8functionIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEEii"));
    next(cameras, objects, observations, progress, minimumObjectsPerCamera, minimumPointsPerObject);
    if (calibrationGivesNaN) {
        for (Camera& camera : cameras) {
            for (auto& [focus, parameters] : camera.focusParameters) {
                parameters.focalLength = {std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::quiet_NaN()};
            }
        }
    }
}

namespace {

namespace fs = std::filesystem;

// A card of 7 x 5 squares of 30 mm, tilted in front of cameras at the Medium size, seen in the
// textures of a scan whose calibration overstates both focal lengths by 2%.
class InScanCalibrationTest : public ::testing::Test {
protected:
    InScanCalibrationTest() {
        truth = Kor::Testing::Rig::Default({1052, 780}, {854, 480});
        Kor::Testing::Rig overstated = truth;
        for (Kor::Camera& camera : overstated.cameras) {
            camera.focalLength *= 1.02;
        }
        Kor::Testing::WriteCameraCalibration(overstated, Kor::Testing::scanFocus,
                                             workspace.Get().CameraCalibrationFilename());
        Kor::Sorn::SaveCalibrationCards({card}, workspace.Get().CalibrationCardFilename());
    }

    // Card to world: turned towards the cameras about x and y, its centre 550 mm ahead.
    Kor::RigidTransform CardPose() const {
        const cv::Matx33d rotation = Kor::RotateAxesYXZ(20, -25, 5);
        const cv::Vec3d centre(105, 75, 0);
        return {rotation, cv::Vec3d(0, 0, 550) - rotation * centre};
    }

    std::unique_ptr<Kor::Sorn::Scan> ScanWithCardTextures() {
        Kor::Sorn::Settings::Scan settings = Kor::Testing::LowScanSettings(true);
        settings.capture->calibrationCard = true;
        auto scan = workspace.NewScan(settings);
        Kor::Testing::RenderedCard rendered(card);
        for (int camera = 0; camera < 2; ++camera) {
            const Kor::Camera& view = truth.cameras[static_cast<std::size_t>(camera)];
            const Kor::RigidTransform cardToCamera = view.WorldToCamera().Apply(CardPose());
            cv::Mat texture;
            cv::cvtColor(rendered.Render(view.CameraMatrix(), cardToCamera.rotation, cardToCamera.translation,
                                         view.resolution, 3 + static_cast<unsigned>(camera)),
                         texture, cv::COLOR_GRAY2BGR);
            scan->AddTexture(texture, camera, 0);
        }
        return scan;
    }

    // The cameras that the scan's parameters file records.
    std::vector<Kor::Camera> SavedCameras(const Kor::Sorn::Scan& scan) const {
        scan.SaveParameters();
        Kor::json document;
        Kor::ReadJson(scan.CaptureParametersFilename(0), document);
        return document.get<Kor::Sorn::ScanParameters>().cameras;
    }

    const Kor::Calibration::Card card{{7, 5}, 30, 22, 10, 10, 10, 10, 0};
    Kor::Testing::Rig truth;
    Kor::Testing::SyntheticScanWorkspace workspace{Kor::Testing::Rig::Default({1052, 780}, {854, 480})};
};

TEST_F(InScanCalibrationTest, TheCardRefinesTheFocalLengths) {
    auto scan = ScanWithCardTextures();
    const std::map<int, Kor::Pose> poses = scan->Calibrate();
    ASSERT_EQ(poses.size(), 1u);
    const Kor::RigidTransform found(poses.at(0).rotation, poses.at(0).translation);
    EXPECT_LT(cv::norm(found.translation - CardPose().translation), 2.0);

    const std::vector<Kor::Camera> cameras = SavedCameras(*scan);
    ASSERT_EQ(cameras.size(), 2u);
    for (int camera = 0; camera < 2; ++camera) {
        const double fx = cameras[static_cast<std::size_t>(camera)].focalLength[0];
        const double trueFx = truth.cameras[static_cast<std::size_t>(camera)].focalLength[0];
        RecordProperty("fxError" + std::to_string(camera), std::to_string(fx / trueFx - 1));
        EXPECT_NEAR(fx / trueFx, 1.0, 0.005) << "camera " << camera;
        EXPECT_EQ(cameras[static_cast<std::size_t>(camera)].focus, Kor::Testing::scanFocus);
    }

    // The card is cut out of the scan by a volume in its pose.
    const auto parameters = scan->CaptureParameters(Kor::RigidTransform(), poses);
    EXPECT_EQ(parameters.pointClipping.size(), 2u);
}

// A solve that ends in numbers that are not numbers must not replace the workspace's cameras.
TEST_F(InScanCalibrationTest, ACalibrationThatIsNotANumberIsRejected) {
    auto scan = ScanWithCardTextures();
    const std::vector<Kor::Camera> before = SavedCameras(*scan);
    calibrationGivesNaN = true;
    const std::string message = Kor::Testing::ThrownMessage([&] { scan->Calibrate(); });
    calibrationGivesNaN = false;
    EXPECT_EQ(message, "In-scan calibration failed. The reprojection error is too high.");
    EXPECT_EQ(SavedCameras(*scan), before);
}

// A texture that is there but gives no image, whatever keeps it from being opened, read or
// decoded, shows no card, as one that holds none: the scan goes on without calibrating.
TEST_F(InScanCalibrationTest, ATextureThatGivesNoImageShowsNoCard) {
    const struct {
        const char* name;
        std::function<void(const std::string& texture)> hinder;
    } cases[] = {
        {"a file that cannot be opened",
         [](const std::string& texture) { Kor::Testing::PathFaults::DenyReading(texture); }},
        {"bytes that are no image", [](const std::string& texture) { Kor::Testing::WriteFileBytes(texture, "no"); }},
        {"a folder in its place",
         [](const std::string& texture) {
             fs::remove(texture);
             fs::create_directory(texture);
         }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Kor::Testing::PathFaultsScope faults;
        auto scan = ScanWithCardTextures();
        scan->WaitForImages();
        const std::vector<Kor::Camera> before = SavedCameras(*scan);
        for (int camera = 0; camera < 2; ++camera) {
            row.hinder(scan->CaptureTextureFilename(camera, 0));
        }
        const Kor::Testing::LogCapture log;
        std::map<int, Kor::Pose> poses;
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { poses = scan->Calibrate(); }), "no exception");
        EXPECT_TRUE(poses.empty());
        EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Calibration card not detected."));
        EXPECT_EQ(SavedCameras(*scan), before);
    }
}

// A link in a texture's place is named and never followed; a named pipe, a socket or a device
// there is named as what it is before anything opens it, rather than taken for a texture without a
// card.
TEST_F(InScanCalibrationTest, ATextureThatIsNoFileOfTheScanFailsNamingIt) {
    const std::string outside = workspace.root / "Outside.png";
    for (const auto& stranger :
         Kor::Testing::NotFiles(workspace.root.Path().string(), [&](const std::string&) { return outside; })) {
        SCOPED_TRACE("a " + stranger.name);
        auto scan = ScanWithCardTextures();
        scan->WaitForImages();
        const std::vector<Kor::Camera> before = SavedCameras(*scan);
        const std::string texture = scan->CaptureTextureFilename(0, 0);
        fs::remove(outside);
        fs::rename(texture, outside);
        ASSERT_NO_FATAL_FAILURE(stranger.put(texture));
        const Kor::Testing::PathFaultsScope faults;
        Kor::Testing::PathFaults::RecordSpecialOpenings(workspace.root.Path().string());
        EXPECT_THAT(Kor::Testing::ThrownMessage([&] { scan->Calibrate(); }),
                    ::testing::HasSubstr(texture + stranger.words));
        EXPECT_EQ(Kor::Testing::PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        EXPECT_EQ(SavedCameras(*scan), before);
    }
}

TEST_F(InScanCalibrationTest, NoCardNoCalibration) {
    Kor::Sorn::Settings::Scan settings = Kor::Testing::LowScanSettings(true);
    settings.capture->calibrationCard = true;
    auto scan = workspace.NewScan(settings);
    const cv::Mat grey(780, 1052, CV_8UC3, cv::Scalar(128, 128, 128));
    scan->AddTexture(grey, 0, 0);
    scan->AddTexture(grey, 1, 0);
    const std::vector<Kor::Camera> before = SavedCameras(*scan);
    EXPECT_TRUE(scan->Calibrate().empty());
    EXPECT_EQ(SavedCameras(*scan), before);
}

} // namespace
