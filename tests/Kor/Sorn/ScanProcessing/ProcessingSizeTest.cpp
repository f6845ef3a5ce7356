#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "SyntheticScan.h"

namespace {

using Kor::Testing::Rig;

// A ball of 50 mm across, 450 mm in front of the scanner.
const cv::Vec3d sphereCentre(0, 0, 450);
constexpr double sphereRadius = 25;

struct SizeCase {
    const char* name;
    cv::Size cameraSize;
};

void PrintTo(const SizeCase& c, std::ostream* stream) {
    *stream << c.name;
}

class ProcessingSize : public ::testing::TestWithParam<SizeCase> {};

// Cameras that record more pixels than the scan decodes have their images and their intrinsics
// scaled down together; the scan must lie on the sphere as closely as one recorded at the
// processing size. A principal point scaled without regard to where pixel centres sit shifts
// both cameras' rays a quarter pixel and the whole scan with them, about 0.12 mm RMS off the ball
// here; noise-free captures at this size land about 0.013 mm off it, at twice the size 0.021.
TEST_P(ProcessingSize, ScansLandOnTheSphere) {
    const Rig rig = Kor::Testing::ScanRig(GetParam().cameraSize);
    const Kor::Testing::SyntheticScanner scanner(
        rig, Kor::Testing::Scene().Add(std::make_shared<Kor::Testing::Sphere>(sphereCentre, sphereRadius)));
    Kor::Testing::SyntheticScanWorkspace workspace(rig);
    Kor::Sorn::Settings::Scan settings = Kor::Testing::LowScanSettings(false);
    settings.alignWithScanner = false;
    settings.centerAtOrigin = false;
    auto scan = workspace.NewScan(settings);
    Kor::Testing::AddCapture(*scan, scanner, 0, 0.0);
    scan->Process([](const std::string&) {});

    const Kor::Geometry::Mesh mesh(scan->CaptureFilename(0));
    ASSERT_GT(mesh.vertices_.size(), 1000u);
    double sum = 0;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        const double distance = cv::norm(cv::Vec3d(v.x(), v.y(), v.z()) - sphereCentre) - sphereRadius;
        sum += distance * distance;
    }
    const double rms = std::sqrt(sum / static_cast<double>(mesh.vertices_.size()));
    RecordProperty("rms", std::to_string(rms));
    EXPECT_LT(rms, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Cameras, ProcessingSize,
                         ::testing::Values(SizeCase{"AtTheProcessingSize", {528, 392}},
                                           SizeCase{"AtTwiceTheProcessingSize", {1056, 784}}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

} // namespace
