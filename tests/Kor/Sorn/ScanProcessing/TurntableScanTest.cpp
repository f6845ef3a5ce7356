/*
 * Checks a whole turntable scan against known geometry: a dragon is rendered at eight table
 * angles, processed, and the placement found for each capture is compared with the one the table
 * gave it. The same transforms serve twice, inverted to turn the dragon before rendering and as
 * the truth afterwards. The expected scan frame is centred on the captured vertices, so it can
 * only be worked out once processing has written the meshes. At the end all captures, moved by the
 * placements found, are measured against the dragon in that frame.
 */
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/Turntable.h"
#include "Support/CloudCompare.h"
#include "Support/ExampleData.h"
#include "Support/SyntheticScanner/MeshShape.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "SyntheticScan.h"

namespace {

namespace fs = std::filesystem;
using Kor::RigidTransform;
using Kor::Testing::TrueMesh;

constexpr double pi = 3.14159265358979323846;

// The turntable's axis points up (the rig's -y), its centre 70 mm below the optical axes and
// 450 mm ahead.
const Kor::Sorn::Turntable turntable{{pi / 2, 0, 0}, {0, 70, 450}};

// The dragon, 150 mm long, standing 2 mm above the table's centre as it stands at angle 0.
TrueMesh DragonOnTheTable() {
    TrueMesh dragon = Kor::Testing::PlacedMesh(Kor::Testing::DragonPath("res2"), 150, turntable.translation);
    // Up is -y, so the lowest vertex is the one with the largest y, and the search starts far
    // below any real value.
    double lowest = -1e9;
    for (const cv::Vec3d& v : dragon.vertices) {
        lowest = std::max(lowest, v[1]);
    }
    for (cv::Vec3d& v : dragon.vertices) {
        // Moves the lowest vertex to y = 68, which is 2 mm above the table's centre at y = 70.
        // With lowest at 95, for example, every vertex shifts by 70 - 2 - 95 = -27.
        v[1] += turntable.translation[1] - 2 - lowest;
    }
    return dragon;
}

// Takes the mesh by value, so the caller's dragon stays at angle 0 and can be turned afresh for
// each capture.
TrueMesh Transformed(TrueMesh mesh, const RigidTransform& transform) {
    for (cv::Vec3d& v : mesh.vertices) {
        v = transform.rotation * v + transform.translation;
    }
    return mesh;
}

std::vector<cv::Vec3d> Vertices(const Kor::Geometry::Mesh& mesh, const RigidTransform& transform) {
    std::vector<cv::Vec3d> vertices;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        vertices.push_back(transform.rotation * cv::Vec3d(v.x(), v.y(), v.z()) + transform.translation);
    }
    return vertices;
}

// The points must not be empty, as the sum is divided by their count.
cv::Vec3d Mean(const std::vector<cv::Vec3d>& points) {
    cv::Vec3d sum(0, 0, 0);
    for (const cv::Vec3d& p : points) {
        sum += p;
    }
    return sum / static_cast<double>(points.size());
}

// The transpose of a rotation is its inverse, so the product is the turn that leads from a to b;
// the length of its rotation vector is the angle in radians, 0 when both are equal.
double AngleDegrees(const cv::Matx33d& a, const cv::Matx33d& b) {
    return cv::norm(Kor::RotationVector(a.t() * b)) * 180 / pi;
}

// Eight captures of the dragon turned on the table come out where the table put them, and
// together they lie on the dragon.
TEST(TurntableScanTest, EightCapturesOfTheDragonFitTogether) {
    const Kor::Testing::Rig rig = Kor::Testing::ScanRig();
    Kor::Testing::SyntheticScanWorkspace workspace(rig);
    // The workspace brings only the camera calibration. The table's is written here from the same
    // pose that the true placements are computed from, so the two cannot disagree.
    fs::create_directories(workspace.Get().TurntableCalibrationDirectory());
    Kor::Testing::WriteTurntableCalibration(rig, Kor::Testing::scanFocus,
                                            Kor::Pose{turntable.rotation, turntable.translation},
                                            workspace.Get().TurntableCalibrationFilename());
    Kor::Sorn::Settings::Scan settings = Kor::Testing::LowScanSettings(false);
    settings.turntable.emplace();
    settings.turntable->scans = 8;
    settings.turntable->sweep = 360;
    auto scan = workspace.NewScan(settings);
    ASSERT_EQ(scan->CaptureCount(), 8);

    const TrueMesh dragon = DragonOnTheTable();
    std::vector<RigidTransform> truth;
    for (int capture = 0; capture < scan->CaptureCount(); ++capture) {
        const double angle = scan->TurntableAngle(capture);
        truth.push_back(turntable.ObjectToWorld(angle));
        // The table turns the dragon by the angle; ObjectToWorld turns it back.
        const TrueMesh turned = Transformed(dragon, truth.back().Invert());
        const auto shape = std::make_shared<Kor::Testing::MeshShape>(turned.vertices, turned.triangles);
        // The scene differs at each angle, so every capture gets a scanner of its own on the same
        // rig.
        const Kor::Testing::SyntheticScanner scanner(rig, Kor::Testing::Scene().Add(shape));
        Kor::Testing::AddCapture(*scan, scanner, capture, angle);
    }
    int steps = 0;
    scan->Process([&](const std::string&) { ++steps; });
    // The steps of a capture count once for each of the eight, those of the alignment once for the
    // whole scan.
    EXPECT_EQ(steps, scan->CaptureCount() * scan->ProcessStepsPerCapture() + scan->AlignmentSteps());

    // The true scan frame: the scanner's axes, centred on the captures as the table placed them.
    std::vector<std::vector<cv::Vec3d>> captures;
    cv::Vec3d weighted(0, 0, 0);
    double weight = 0;
    for (int capture = 0; capture < scan->CaptureCount(); ++capture) {
        captures.push_back(Vertices(Kor::Geometry::Mesh(scan->CaptureFilename(capture)), {}));
        ASSERT_GT(captures.back().size(), 2000u);
        const RigidTransform& placement = truth[static_cast<std::size_t>(capture)];
        // A mean times its vertex count is the sum of the vertices, so dividing by the total
        // weight gives the mean of all vertices rather than of the eight means. Means of 1 and 5
        // over 3000 and 1000 vertices give 8000 / 4000 = 2, not 3.
        weighted += static_cast<double>(captures.back().size()) *
                    (placement.rotation * Mean(captures.back()) + placement.translation);
        weight += static_cast<double>(captures.back().size());
    }
    const cv::Matx33d scanner = Kor::RotationMatrix((rig.cameras[0].rotation + rig.cameras[1].rotation) / 2);
    // The transform built here leads from the scan frame to the world; its inverse brings the
    // common centre to the origin.
    const RigidTransform toScan = RigidTransform(scanner, weighted / weight).Invert();

    std::vector<cv::Vec3d> points;
    for (int capture = 0; capture < scan->CaptureCount(); ++capture) {
        SCOPED_TRACE("capture " + std::to_string(capture));
        const Kor::Sorn::ScanDescriptor& descriptor = scan->ScanDescriptors().at(static_cast<std::size_t>(capture));
        const RigidTransform found(descriptor.rotation, descriptor.translation);
        // A capture goes first to where the table placed it in the world, then into the scan
        // frame.
        const RigidTransform expected = toScan.Apply(truth[static_cast<std::size_t>(capture)]);
        const cv::Vec3d centre = Mean(captures[static_cast<std::size_t>(capture)]);
        // Compares where the capture's centre lands, not the translations, which act at an origin
        // some 450 mm away: there a harmless turn of 0.1 degrees would already show as about 0.8
        // mm.
        const double distance = cv::norm((found.rotation * centre + found.translation) -
                                         (expected.rotation * centre + expected.translation));
        const double angle = AngleDegrees(found.rotation, expected.rotation);
        RecordProperty("capture" + std::to_string(capture), std::to_string(distance) + " mm " +
                                                                 std::to_string(angle) + " degrees");
        EXPECT_LT(distance, 0.1);
        EXPECT_LT(angle, 0.1);
        for (const cv::Vec3d& p : captures[static_cast<std::size_t>(capture)]) {
            points.push_back(found.rotation * p + found.translation);
        }
    }

    // The points are in the scan frame, so the dragon as it stands at angle 0 is brought there
    // too. This catches captures that do not fit together on the surface.
    const double rms = Kor::Testing::CloudCompareRMS(points, Transformed(dragon, toScan));
    RecordProperty("cloudCompareRMS", std::to_string(rms));
    EXPECT_LT(rms, 0.2);
}

} // namespace
