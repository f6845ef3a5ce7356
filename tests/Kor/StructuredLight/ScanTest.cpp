#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/utility/Random.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/Scan.h"
#include "ScannedCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::StructuredLight;
using Kor::Testing::ScannedCapture;
using Kor::Testing::Scene;

// Three balls of different sizes before a tilted wall, all moved by a rigid motion: a scene
// without symmetries, so its motion can be recovered from its shape alone.
Scene Cluster(const Kor::RigidTransform& motion) {
    const auto moved = [&](const cv::Vec3d& p) { return motion.rotation * p + motion.translation; };
    Scene scene;
    scene.Add(std::make_shared<Kor::Testing::Sphere>(moved({-40, -10, 600}), 45))
        .Add(std::make_shared<Kor::Testing::Sphere>(moved({45, 25, 620}), 30))
        .Add(std::make_shared<Kor::Testing::Sphere>(moved({10, -45, 640}), 20))
        .Add(std::make_shared<Kor::Testing::Plane>(moved({0, 0, 700}), motion.rotation * cv::Vec3d(0.2, 0.3, -1)));
    return scene;
}

CaptureParameters Parameters(const ScannedCapture& capture) {
    const Kor::Camera& projector = capture.scanner.GetRig().projector;
    CaptureParameters parameters;
    parameters.projectorSize = projector.resolution;
    parameters.projectorFieldOfView =
        static_cast<float>(Kor::FieldOfView(projector.focalLength[0], projector.resolution.width));
    // The small rig's grid cells are about 3 units wide.
    parameters.outlierRemoval.neighbourRadius = 12.0f;
    parameters.maximumEdgeLength = 10.0f;
    return parameters;
}

Kor::Geometry::Mesh Processed(const ScannedCapture& capture, const Kor::RigidTransform& frame = {}) {
    return ProcessCapture(*capture.left, *capture.right, capture.Camera(0), capture.Camera(1), frame,
                          Parameters(capture), [](const std::string&) {});
}

void AddInFrame(Scan& scan, const ScannedCapture& capture, const Kor::RigidTransform& frame, double distance = 0) {
    scan.AddCapture(*capture.left, *capture.right, capture.Camera(0), capture.Camera(1), frame, Parameters(capture),
                    {distance});
}

Scan::Alignment Alignment() {
    Scan::Alignment alignment;
    alignment.voxelSize = 3.0;
    alignment.featureRadiusFactor = 5.0;
    alignment.featureMaximumNeighbours = 100;
    alignment.distanceFactor = 1.5;
    return alignment;
}

void AddAligned(Scan& scan, const ScannedCapture& capture) {
    scan.AddCapture(*capture.left, *capture.right, capture.Camera(0), capture.Camera(1), Parameters(capture),
                    Alignment(), {0.0});
}

bool SameArrays(const Kor::Geometry::Mesh& a, const Kor::Geometry::Mesh& b) {
    return a.vertices_ == b.vertices_ && a.vertex_normals_ == b.vertex_normals_ && a.triangles_ == b.triangles_;
}

class ScanAccumulation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const Kor::Testing::Rig rig = Kor::Testing::SmallRig();
        still = std::make_unique<ScannedCapture>(rig, Cluster({}));
        moved = std::make_unique<ScannedCapture>(rig, Cluster(motion));
        elsewhere = std::make_unique<ScannedCapture>(
            rig, Scene().Add(std::make_shared<Kor::Testing::Sphere>(cv::Vec3d(0, 0, 900), 150)));
    }
    static void TearDownTestSuite() {
        still.reset();
        moved.reset();
        elsewhere.reset();
    }

    static const Kor::RigidTransform motion;
    static std::unique_ptr<ScannedCapture> still;
    static std::unique_ptr<ScannedCapture> moved;
    static std::unique_ptr<ScannedCapture> elsewhere;
};

const Kor::RigidTransform ScanAccumulation::motion(Kor::RotateAxesYXZ(5, -3, 4), cv::Vec3d(8, -4, 6));
std::unique_ptr<ScannedCapture> ScanAccumulation::still;
std::unique_ptr<ScannedCapture> ScanAccumulation::moved;
std::unique_ptr<ScannedCapture> ScanAccumulation::elsewhere;

// Captures added in given frames are appended one after the other, each exactly as capture
// processing gives it in that frame.
TEST_F(ScanAccumulation, MergesCapturesInGivenFramesExactly) {
    const std::vector<Kor::RigidTransform> frames = {
        {}, {Kor::RotateAxisY(120), cv::Vec3d(5, 0, 1200)}, {Kor::RotateAxisY(240), cv::Vec3d(-30, 0, 900)}};
    Scan scan;
    std::vector<Eigen::Vector3d> expected;
    std::size_t triangles = 0;
    for (const Kor::RigidTransform& frame : frames) {
        AddInFrame(scan, *still, frame);
        const Kor::Geometry::Mesh single = Processed(*still, frame);
        ASSERT_GT(single.vertices_.size(), 5000u);
        expected.insert(expected.end(), single.vertices_.begin(), single.vertices_.end());
        triangles += single.triangles_.size();
        if (&frame == &frames.front()) {
            EXPECT_TRUE(SameArrays(scan.Mesh(), single)) << "the first capture becomes the scan unchanged";
        }
    }
    EXPECT_EQ(scan.Mesh().vertices_, expected);
    EXPECT_EQ(scan.Mesh().triangles_.size(), triangles);

    scan.Clear();
    EXPECT_TRUE(scan.Mesh().vertices_.empty());
    EXPECT_TRUE(scan.Mesh().triangles_.empty());
    AddAligned(scan, *moved);
    EXPECT_TRUE(SameArrays(scan.Mesh(), Processed(*moved))) << "after Clear nothing is aligned";
}

// Each capture fills the working memory the one before left, sized for another scene:
// every one is still added exactly as capture processing gives it alone.
TEST_F(ScanAccumulation, AddsCapturesOfOtherSizesAsIfEachWereAlone) {
    const Kor::RigidTransform apart(Kor::RotateAxisY(90), cv::Vec3d(0, 0, 1500));
    const struct {
        const char* name;
        const ScannedCapture& capture;
        Kor::RigidTransform frame;
    } sequence[] = {{"first capture", *still, {}},
                    {"after a capture of another scene", *elsewhere, apart},
                    {"after that one", *still, apart}};
    Scan scan;
    std::vector<Eigen::Vector3d> vertices;
    std::vector<Eigen::Vector3i> triangles;
    for (const auto& step : sequence) {
        AddInFrame(scan, step.capture, step.frame);
        const Kor::Geometry::Mesh alone = Processed(step.capture, step.frame);
        ASSERT_GT(alone.triangles_.size(), 1000u) << step.name;
        const auto offset = static_cast<int>(vertices.size());
        vertices.insert(vertices.end(), alone.vertices_.begin(), alone.vertices_.end());
        for (const Eigen::Vector3i& t : alone.triangles_) {
            triangles.push_back(t + Eigen::Vector3i::Constant(offset));
        }
        EXPECT_EQ(scan.Mesh().vertices_, vertices) << step.name;
        EXPECT_EQ(scan.Mesh().triangles_, triangles) << step.name;
    }
}

// The moved capture lands where the still one is: the vertices it adds are its own vertices
// carried by the inverse motion. Global registration draws at random: each trial seeds Open3D's
// generator differently, which keeps the outcome fixed, and a few failed draws are allowed.
TEST_F(ScanAccumulation, AlignsCapturesByTheirShape) {
    const Kor::Geometry::Mesh movedMesh = Processed(*moved);
    ASSERT_GT(movedMesh.vertices_.size(), 5000u);
    const Kor::RigidTransform expected = motion.Invert();
    constexpr int trials = 8;
    int recovered = 0;
    for (int trial = 0; trial < trials; ++trial) {
        open3d::utility::random::Seed(trial);
        Scan scan;
        AddAligned(scan, *still);
        const std::size_t before = scan.Mesh().vertices_.size();
        AddAligned(scan, *moved);
        ASSERT_EQ(scan.Mesh().vertices_.size(), before + movedMesh.vertices_.size());
        double largest = 0;
        for (std::size_t i = 0; i < movedMesh.vertices_.size(); ++i) {
            const Eigen::Vector3d& v = movedMesh.vertices_[i];
            const cv::Vec3d truth = expected.rotation * cv::Vec3d(v.x(), v.y(), v.z()) + expected.translation;
            const Eigen::Vector3d& placed = scan.Mesh().vertices_[before + i];
            largest = std::max(largest, cv::norm(truth - cv::Vec3d(placed.x(), placed.y(), placed.z())));
        }
        recovered += largest < 0.5;
    }
    EXPECT_GE(recovered, trials - 2);
}

// A capture that shares no surface with the scan: a small patch of a ball 50 units behind the
// scanned wall, too small for global registration to pair its features reliably, so ICP finds
// no pair. Merging it would leave it wherever the guess put it, so it is
// refused and the scan keeps every array it had.
TEST_F(ScanAccumulation, RefusesACaptureWithoutOverlap) {
    Scan scan;
    AddAligned(scan, *still);
    const Kor::Geometry::Mesh before = scan.Mesh();
    open3d::utility::random::Seed(1);  // global registration must not place the patch by chance
    CaptureParameters parameters = Parameters(*elsewhere);
    parameters.pointClipping = {PointClippingParameters(ClipType::OutsideCube, -12, 12, -12, 12, 700, 800, {})};
    parameters.outlierWindowRadius = 0;  // a patch this small has too few neighbours
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                  scan.AddCapture(*elsewhere->left, *elsewhere->right, elsewhere->Camera(0), elsewhere->Camera(1),
                                  parameters, Alignment(), {0.0});
              }),
              "Cannot add capture to the scan.  No point of the capture lies near the scanned surface.");
    EXPECT_TRUE(SameArrays(scan.Mesh(), before));
}

// A failure inside registration (here: no normals on an empty capture mesh) leaves the scan's
// arrays in place, although they were lent to the registration.
TEST_F(ScanAccumulation, KeepsItsMeshWhenRegistrationFails) {
    Scan scan;
    AddAligned(scan, *still);
    const Kor::Geometry::Mesh before = scan.Mesh();
    CaptureParameters parameters = Parameters(*still);
    // Keeping only what lies in an empty region removes every point.
    parameters.pointClipping = {PointClippingParameters(ClipType::OutsideSphere, cv::Matx44d::zeros())};
    EXPECT_THROW(scan.AddCapture(*still->left, *still->right, still->Camera(0), still->Camera(1), parameters,
                                 Alignment(), {0.0}),
                 Kor::Exception);
    EXPECT_TRUE(SameArrays(scan.Mesh(), before));
    // In a given frame an empty capture changes nothing.
    AddInFrame(scan, *still, {});
    const std::size_t count = scan.Mesh().vertices_.size();
    scan.AddCapture(*still->left, *still->right, still->Camera(0), still->Camera(1), {}, parameters, {0.0});
    EXPECT_EQ(scan.Mesh().vertices_.size(), count);
}

} // namespace
