#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/core/Tensor.h>
#include <open3d/t/geometry/RaycastingScene.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Measure/Distance.h"
#include "Support/ExampleData.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Geometry::AnyMesh;

// The watertight bunny of the glmark2-data package.
const char* const bunnyPath = "/usr/share/glmark2/models/bunny.obj";

// Positions and triangles of an OBJ file; texture and normal indexes of the faces are skipped.
AnyMesh ReadObj(const std::string& path) {
    std::ifstream file(path);
    AnyMesh mesh;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "v") {
            AnyMesh::Vector3 p{};
            fields >> p[0] >> p[1] >> p[2];
            mesh.positions.push_back(p);
        } else if (kind == "f") {
            AnyMesh::Triangle t{};
            std::string corner;
            for (auto& index : t) {
                fields >> corner;
                index = static_cast<std::uint32_t>(std::stoul(corner) - 1);
            }
            mesh.triangles.push_back(t);
        }
    }
    return mesh;
}

// The bunny scaled to 150 mm along its longest side, with vertex normals.
AnyMesh Bunny() {
    if (!std::filesystem::exists(bunnyPath)) {
        ADD_FAILURE() << bunnyPath << " is missing: install the glmark2-data package.";
        return {};
    }
    AnyMesh mesh = ReadObj(bunnyPath);
    const auto [low, high] = mesh.AxisAlignedBoundingBox();
    const float extent = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    mesh.Scale(150.0 / extent);
    mesh.ComputeVertexNormals();
    return mesh;
}

// The target as the project heat map measures against it: flat faces with their own normals.
AnyMesh FacetedTarget(const AnyMesh& mesh) {
    AnyMesh faceted = mesh;
    faceted.normals.clear();
    faceted.ComputeFaceNormals();
    return faceted;
}

// Exact unsigned point-to-triangle distances by Open3D's ray-casting scene.
std::vector<float> ExactDistances(const AnyMesh& target, const std::vector<AnyMesh::Vector3>& points) {
    namespace core = open3d::core;
    std::vector<float> positions;
    for (const auto& p : target.positions) {
        positions.insert(positions.end(), p.begin(), p.end());
    }
    std::vector<std::uint32_t> triangles;
    for (const auto& t : target.triangles) {
        triangles.insert(triangles.end(), t.begin(), t.end());
    }
    std::vector<float> queries;
    for (const auto& p : points) {
        queries.insert(queries.end(), p.begin(), p.end());
    }
    const auto vertexCount = static_cast<std::int64_t>(target.positions.size());
    const auto triangleCount = static_cast<std::int64_t>(target.triangles.size());
    const auto pointCount = static_cast<std::int64_t>(points.size());
    open3d::t::geometry::RaycastingScene scene;
    scene.AddTriangles(core::Tensor(positions, {vertexCount, 3}, core::Float32),
                       core::Tensor(triangles, {triangleCount, 3}, core::UInt32));
    const core::Tensor distances = scene.ComputeDistance(core::Tensor(queries, {pointCount, 3}, core::Float32));
    return distances.ToFlatVector<float>();
}

// CloudCompare's signed cloud-to-mesh distances, from its command line with a time-out.
std::vector<float> CloudToMesh(const std::vector<AnyMesh::Vector3>& points, const AnyMesh& target) {
    const Kor::Testing::TemporaryDirectory directory;
    {
        std::ofstream cloud(directory / "source.asc");
        cloud.precision(9);
        for (const auto& p : points) {
            cloud << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
        }
    }
    AnyMesh faces;
    faces.positions = target.positions;
    faces.triangles = target.triangles;
    Kor::Geometry::Asset::WritePLY(directory / "target.ply", faces);
    const std::string command = "cd '" + directory.Path().string() +
                                "' && QT_QPA_PLATFORM=offscreen timeout 600 CloudCompare -SILENT -AUTO_SAVE OFF"
                                " -C_EXPORT_FMT ASC -O source.asc -O target.ply -C2M_DIST"
                                " -SAVE_CLOUDS FILE distances.asc > cloudcompare.log 2>&1";
    const int status = std::system(command.c_str());
    std::vector<float> distances;
    std::ifstream file(directory / "distances.asc");
    if (status != 0 || !file) {
        ADD_FAILURE() << "CloudCompare failed (status " << status
                      << "); install the cloudcompare package. Its output: "
                      << (std::filesystem::exists(directory / "cloudcompare.log")
                              ? std::string(std::istreambuf_iterator<char>(std::ifstream(directory / "cloudcompare.log").rdbuf()), {})
                              : std::string("none"));
        return distances;
    }
    double x = 0, y = 0, z = 0, distance = 0;
    while (file >> x >> y >> z >> distance) {
        distances.push_back(static_cast<float>(distance));
    }
    return distances;
}

double Percentile95(std::vector<double> values) {
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(values.size() * 95 / 100);
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// The bunny's own vertices moved along their normals by known amounts, measured against the
// bunny: our distances agree with the amounts and with the exact distances to the triangles.
TEST(DistancesAgainstReferences, KnownOffsetsOfARealScanAreMeasuredWithinTwoPercent) {
    const AnyMesh target = Bunny();
    ASSERT_GT(target.triangles.size(), 60000u);
    // The bump and the dent are centred on the bunny's back, 15 mm wide.
    const auto centre = target.positions[target.positions.size() / 3];
    const auto gaussian = [&](const AnyMesh::Vector3& p) {
        const double dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
        return std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * 15.0 * 15.0));
    };
    struct Case {
        std::string name;
        double amount;
        std::function<double(const AnyMesh::Vector3&)> offset;
    };
    const std::vector<Case> cases = {
        {"constant 0.1 mm", 0.1, [](const AnyMesh::Vector3&) { return 0.1; }},
        {"0.5 mm bump", 0.5, [&](const AnyMesh::Vector3& p) { return 0.5 * gaussian(p); }},
        {"0.3 mm dent", 0.3, [&](const AnyMesh::Vector3& p) { return -0.3 * gaussian(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnyMesh source;
        std::vector<double> amounts;
        for (std::size_t i = 0; i < target.positions.size(); ++i) {
            const auto& p = target.positions[i];
            const double offset = c.offset(p);
            // The flanks of the bump, where the offset is tiny, would measure only the noise.
            if (std::fabs(offset) < 0.2 * c.amount) {
                continue;
            }
            const auto& n = target.normals[i];
            source.positions.push_back({static_cast<float>(p[0] + offset * n[0]), static_cast<float>(p[1] + offset * n[1]),
                                        static_cast<float>(p[2] + offset * n[2])});
            amounts.push_back(std::fabs(offset));
        }
        ASSERT_GT(amounts.size(), 200u);
        const auto ours = Kor::Measure::Distances(source, FacetedTarget(target), 100.0, 1000000);
        const auto exact = ExactDistances(target, source.positions);
        const auto cloudCompare = CloudToMesh(source.positions, target);
        ASSERT_EQ(ours.size(), amounts.size());
        ASSERT_EQ(cloudCompare.size(), amounts.size());
        std::vector<double> fromAmount;
        std::vector<double> fromExact;
        std::vector<double> fromCloudCompare;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            fromAmount.push_back(std::fabs(ours[i] - amounts[i]));
            fromExact.push_back(std::fabs(ours[i] - exact[i]));
            fromCloudCompare.push_back(std::fabs(ours[i] - std::fabs(cloudCompare[i])));
        }
        // A million samples over the bunny's 70k flat faces leave about 2 um where a point's nearest
        // sample lies on a neighbouring face, and an offset along a vertex normal is itself about
        // 1 um from the distance to the faceted surface: 2% of 0.1 mm is below that floor.
        const double tolerance = std::max(0.02 * c.amount, 0.004);
        EXPECT_LT(Percentile95(fromExact), tolerance);
        EXPECT_LT(Percentile95(fromAmount), tolerance);
        EXPECT_LT(Percentile95(fromCloudCompare), tolerance);
    }
}

// Positions and triangles of a text PLY file whose vertices hold x, y and z only (the dragon's
// dialect, which the mesh reader does not take).
AnyMesh ReadAsciiPly(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::size_t vertices = 0;
    std::size_t faces = 0;
    while (std::getline(file, line) && line != "end_header") {
        std::istringstream fields(line);
        std::string keyword, element;
        fields >> keyword >> element;
        if (keyword == "element" && element == "vertex") {
            fields >> vertices;
        } else if (keyword == "element" && element == "face") {
            fields >> faces;
        }
    }
    AnyMesh mesh;
    mesh.positions.resize(vertices);
    for (auto& p : mesh.positions) {
        file >> p[0] >> p[1] >> p[2];
    }
    mesh.triangles.resize(faces);
    for (auto& t : mesh.triangles) {
        int corners = 0;
        file >> corners >> t[0] >> t[1] >> t[2];
    }
    EXPECT_TRUE(file) << path << " is not a text PLY file of triangles.";
    return mesh;
}

// One real scan at two densities, as the installation script unpacks it.
AnyMesh Dragon(const std::string& resolution) {
    AnyMesh mesh = ReadAsciiPly(Kor::Testing::DragonPath(resolution));
    mesh.Scale(1000.0);  // metres to the scanner's millimetres
    return mesh;
}

// The coarse dragon measured against the fine one: two real meshes, with borders and holes,
// that lie on average less than 20 um apart. That is below what samples 0.25 mm apart on 200k
// small facets resolve (a point whose nearest sample lies on a neighbouring facet is measured to
// that facet's plane), so ours must stay within a tenth of the sample spacing of CloudCompare's,
// which is exact to a few micrometres.
TEST(DistancesAgainstReferences, TwoResolutionsOfARealScanAgreeWithCloudCompare) {
    const AnyMesh source = Dragon("res3");
    const AnyMesh target = Dragon("res2");
    ASSERT_GT(source.positions.size(), 20000u);
    ASSERT_GT(target.triangles.size(), 100000u);
    const auto ours = Kor::Measure::Distances(source, FacetedTarget(target), 100.0, 1000000);
    const auto cloudCompare = CloudToMesh(source.positions, target);
    ASSERT_EQ(cloudCompare.size(), ours.size());
    std::vector<double> differences;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        differences.push_back(std::fabs(ours[i] - std::fabs(cloudCompare[i])));
    }
    double area = 0;
    for (const float a : target.FaceAreas()) {
        area += a;
    }
    const auto samples = Kor::Measure::DistanceSampleCount(target.positions.size(), area, 100.0, 1000000);
    const double spacing = std::sqrt(area / static_cast<double>(samples));
    EXPECT_LT(Percentile95(differences), 0.1 * spacing);
}

} // namespace
