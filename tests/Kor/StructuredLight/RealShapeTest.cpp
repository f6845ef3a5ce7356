#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/ClipPoints.h"
#include "Kor/StructuredLight/ProcessCapture.h"
#include "ScannedCapture.h"
#include "Support/ExampleData.h"
#include "Support/SyntheticScanner/MeshShape.h"

namespace {

using namespace Kor::StructuredLight;
using Kor::Testing::MeshShape;
using Kor::Testing::ScannedCapture;

// A real shape that no one here modelled: the bunny of glmark2's data, upright (its y axis up
// is the rig's -y), about 150 units tall and wide, 400 units in front of the projector.
std::shared_ptr<MeshShape> Bunny() {
    open3d::geometry::TriangleMesh mesh;
    const std::string path = Kor::Testing::PackageFilePath("/usr/share/glmark2/models/bunny.obj", "glmark2-data");
    if (!open3d::io::ReadTriangleMesh(path, mesh) || mesh.triangles_.empty()) {
        throw std::runtime_error("Cannot read the test mesh " + path + ".");
    }
    const Eigen::Vector3d low = mesh.GetMinBound(), high = mesh.GetMaxBound();
    const Eigen::Vector3d centre = (low + high) / 2;
    const double scale = 150 / (high - low).maxCoeff();
    std::vector<cv::Vec3d> vertices;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        const Eigen::Vector3d p = (v - centre) * scale;
        vertices.emplace_back(p.x(), -p.y(), 400 - p.z());
    }
    std::vector<cv::Vec3i> triangles;
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        triangles.emplace_back(t[0], t[1], t[2]);
    }
    return std::make_shared<MeshShape>(vertices, triangles);
}

std::vector<cv::Vec3d> Vertices(const Kor::Geometry::Mesh& mesh) {
    std::vector<cv::Vec3d> vertices;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        vertices.emplace_back(v.x(), v.y(), v.z());
    }
    return vertices;
}

class ScannedBunny : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shape = Bunny();
        capture = std::make_unique<ScannedCapture>(Kor::Testing::LowSizeRig(), Kor::Testing::Scene().Add(shape));
    }
    static void TearDownTestSuite() {
        capture.reset();
        shape.reset();
    }

    static CaptureParameters Parameters() {
        const Kor::Camera& projector = capture->scanner.GetRig().projector;
        CaptureParameters parameters;
        parameters.projectorSize = projector.resolution;
        parameters.projectorFieldOfView =
            static_cast<float>(Kor::FieldOfView(projector.focalLength[0], projector.resolution.width));
        parameters.outlierRemoval.neighbourRadius = 4.0f;
        parameters.maximumEdgeLength = 4.0f;
        return parameters;
    }

    static Kor::Geometry::Mesh Process(const CaptureParameters& parameters) {
        return ProcessCapture(*capture->left, *capture->right, capture->Camera(0), capture->Camera(1), {},
                              parameters, [](const std::string&) {});
    }

    static std::shared_ptr<MeshShape> shape;
    static std::unique_ptr<ScannedCapture> capture;
};

std::shared_ptr<MeshShape> ScannedBunny::shape;
std::unique_ptr<ScannedCapture> ScannedBunny::capture;

TEST_F(ScannedBunny, LiesOnTheTrueSurface) {
    const Kor::Geometry::Mesh mesh = Process(Parameters());
    ASSERT_GT(mesh.triangles_.size(), 20000u);
    const std::vector<double> distances = shape->Distances(Vertices(mesh));
    double sum = 0;
    for (double d : distances) {
        sum += d * d;
    }
    EXPECT_LT(std::sqrt(sum / static_cast<double>(distances.size())), 0.2);
}

// Each of the 6 region types, posed askew across the bunny, removes what it should and keeps
// the rest: no vertex on the wrong side, and nearly every vertex of the unclipped mesh on the
// right side still there (the mesh loses a rim of cells along the cut).
TEST_F(ScannedBunny, EveryClippingRegionRemovesWhatItShould) {
    const std::vector<cv::Vec3d> whole = Vertices(Process(Parameters()));
    const Kor::RigidTransform pose(Kor::RotateAxesYXZ(25, -15, 35), cv::Vec3d(10, -5, 395));
    const cv::Matx44f transform = PointClippingTransform(-40, 45, -30, 35, -50, 60, pose);
    const auto inside = [&](const cv::Vec3d& p, ClipType type) -> bool {
        std::vector<bool> keep;
        ClipPoints(keep, {cv::Vec3f(p)}, transform, type);
        return keep[0];
    };
    for (ClipType type : {ClipType::OutsideCube, ClipType::OutsideCylinder, ClipType::OutsideSphere,
                          ClipType::InsideCube, ClipType::InsideCylinder, ClipType::InsideSphere}) {
        CaptureParameters parameters = Parameters();
        parameters.pointClipping = {PointClippingParameters(type, cv::Matx44d(transform))};
        const std::vector<cv::Vec3d> clipped = Vertices(Process(parameters));
        const auto kept = std::count_if(clipped.begin(), clipped.end(), [&](const cv::Vec3d& p) { return inside(p, type); });
        EXPECT_EQ(kept, static_cast<long>(clipped.size())) << "type " << static_cast<int>(type);
        const auto shouldKeep = std::count_if(whole.begin(), whole.end(), [&](const cv::Vec3d& p) { return inside(p, type); });
        EXPECT_GT(shouldKeep, 1000) << "type " << static_cast<int>(type);
        EXPECT_LE(static_cast<long>(clipped.size()), shouldKeep) << "type " << static_cast<int>(type);
        EXPECT_GE(static_cast<double>(clipped.size()), 0.95 * static_cast<double>(shouldKeep))
            << "type " << static_cast<int>(type);
    }
}

} // namespace
