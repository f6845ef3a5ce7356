#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/ProcessCapture.h"
#include "Support/ProcessorCount.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::StructuredLight::CreateMesh;
using Kor::Testing::ThrownMessage;

// Corners a (top left), b (top right), c (bottom right), d (bottom left) of one grid cell at
// unit distances; the points are listed in that order.
const std::vector<cv::Vec3f> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

cv::Mat Cell(int a, int b, int c, int d) { return (cv::Mat_<int>(2, 2) << a, b, d, c); }

std::vector<std::array<int, 3>> Triangles(const Kor::Geometry::Mesh& mesh) {
    std::vector<std::array<int, 3>> triangles;
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        triangles.push_back({t[0], t[1], t[2]});
    }
    return triangles;
}

// Triangles are given by the points they use (indices into square), whatever the numbering
// after unused vertices are dropped.
std::vector<std::array<int, 3>> TrianglesByPoint(const Kor::Geometry::Mesh& mesh) {
    std::vector<std::array<int, 3>> triangles;
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        std::array<int, 3> corners{};
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d& v = mesh.vertices_[t[k]];
            for (int p = 0; p < 4; ++p) {
                if (v == Eigen::Vector3d(square[p][0], square[p][1], square[p][2])) {
                    corners[k] = p;
                }
            }
        }
        triangles.push_back(corners);
    }
    return triangles;
}

struct CellCase {
    const char* name;
    cv::Mat indices;
    double maximumEdgeLength;
    std::vector<std::array<int, 3>> triangles;  // by point: 0 = a, 1 = b, 2 = c, 3 = d
};

void PrintTo(const CellCase& c, std::ostream* stream) { *stream << c.name; }

class GridCell : public ::testing::TestWithParam<CellCase> {};

TEST_P(GridCell, GivesTheTableTrianglesWithinTheEdgeLength) {
    const CellCase& c = GetParam();
    const Kor::Geometry::Mesh mesh = CreateMesh(square, c.indices, c.maximumEdgeLength);
    EXPECT_EQ(TrianglesByPoint(mesh), c.triangles);
    EXPECT_EQ(mesh.vertex_normals_.size(), mesh.vertices_.size());
    for (const Eigen::Vector3d& normal : mesh.vertex_normals_) {
        // Rows grow downwards, so the table's winding faces -z here.
        EXPECT_NEAR(normal.z(), -1.0, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cells, GridCell,
    ::testing::Values(CellCase{"Full", Cell(0, 1, 2, 3), 1.5, {{0, 3, 1}, {2, 1, 3}}},
                      CellCase{"WithoutA", Cell(-1, 1, 2, 3), 1.5, {{1, 3, 2}}},
                      CellCase{"WithoutB", Cell(0, -1, 2, 3), 1.5, {{0, 3, 2}}},
                      CellCase{"WithoutC", Cell(0, 1, -1, 3), 1.5, {{0, 3, 1}}},
                      CellCase{"WithoutD", Cell(0, 1, 2, -1), 1.5, {{0, 2, 1}}},
                      CellCase{"TwoCorners", Cell(0, -1, 2, -1), 1.5, {}},
                      CellCase{"DiagonalTooLong", Cell(0, 1, 2, 3), 1.2, {}}),
    [](const ::testing::TestParamInfo<CellCase>& info) { return info.param.name; });

// One step of 10 units in depth across a 4 x 3 grid: the cells across it give no triangle,
// points no cell uses vanish, and the rest keep their order.
TEST(CreateMesh, CutsAtDepthJumpsAndDropsUnusedPoints) {
    std::vector<cv::Vec3f> points;
    cv::Mat indices(3, 4, CV_32S);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            indices.at<int>(y, x) = static_cast<int>(points.size());
            points.emplace_back(static_cast<float>(x), static_cast<float>(y), x < 2 ? 0.0f : 10.0f);
        }
    }
    points.emplace_back(100, 100, 100);  // referred to by no cell
    const Kor::Geometry::Mesh mesh = CreateMesh(points, indices, 1.5);
    EXPECT_EQ(mesh.triangles_.size(), 8u);
    ASSERT_EQ(mesh.vertices_.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(mesh.vertices_[i], Eigen::Vector3d(points[i][0], points[i][1], points[i][2]));
    }
    for (const auto& t : Triangles(mesh)) {
        const bool near = mesh.vertices_[t[0]].z() == 0;
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(mesh.vertices_[t[k]].z() == 0, near) << "a triangle crosses the step";
        }
    }
}

TEST(CreateMesh, AnEdgeAsLongAsAllowedIsKept) {
    // Edges 4, 5 and 3 long, all exact in floating point.
    const std::vector<cv::Vec3f> points = {{0, 0, 0}, {3, 0, 0}, {0, 4, 0}};
    EXPECT_EQ(CreateMesh(points, Cell(0, 1, -1, 2), 5.0).triangles_.size(), 1u);
    EXPECT_EQ(CreateMesh(points, Cell(0, 1, -1, 2), 4.999).triangles_.size(), 0u);
}

TEST(CreateMesh, GridsWithoutCellsGiveAnEmptyMesh) {
    for (const cv::Mat& indices : {cv::Mat(), cv::Mat(1, 4, CV_32S, cv::Scalar(0)), cv::Mat(4, 1, CV_32S, cv::Scalar(0))}) {
        const Kor::Geometry::Mesh mesh = CreateMesh(square, indices, 10);
        EXPECT_TRUE(mesh.vertices_.empty());
        EXPECT_TRUE(mesh.triangles_.empty());
    }
}

// A wavy surface over a grid whose rows no band count divides, with holes, a step that cuts
// cells, points no cell uses, and points listed in an order unlike the rows', so that most
// vertices are shared by triangles far apart in the list.
struct ScrambledGrid {
    std::vector<cv::Vec3f> points;
    cv::Mat indices;
};

ScrambledGrid WavyGrid() {
    constexpr int columns = 53, rows = 71;
    constexpr int count = columns * rows + 40;
    ScrambledGrid grid{std::vector<cv::Vec3f>(count), cv::Mat(rows, columns, CV_32S)};
    for (int k = 0; k < count; ++k) {
        const int slot = static_cast<int>((static_cast<long>(k) * 7919) % count);
        grid.points[slot] = cv::Vec3f(static_cast<float>(k % 997), 2000.0f + k, 0);
    }
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            const int slot = static_cast<int>((static_cast<long>(y * columns + x) * 7919) % count);
            const bool hole = (x * 3 + y * 5) % 17 == 0;
            grid.indices.at<int>(y, x) = hole ? -1 : slot;
            const float depth = 3.0f * std::sin(0.3f * x) * std::cos(0.2f * y) + (x > 30 ? 10.0f : 0.0f);
            grid.points[slot] = cv::Vec3f(static_cast<float>(x), static_cast<float>(y), depth);
        }
    }
    return grid;
}

// The vertices are the used points in list order, and the normals are the very bits of the
// mesh's own one-pass normals of those vertices and triangles, on any number of processors.
TEST(CreateMesh, GivesTheMeshsOwnNormalsOfTheUsedPointsOnAnyNumberOfProcessors) {
    const ScrambledGrid grid = WavyGrid();
    Kor::Geometry::Mesh alone;
    {
        const Kor::Testing::ScopedProcessorCount count(1);
        alone = CreateMesh(grid.points, grid.indices, 4.0);
    }
    ASSERT_GT(alone.triangles_.size(), 5000u);
    std::vector<bool> referenced(alone.vertices_.size(), false);
    for (const Eigen::Vector3i& t : alone.triangles_) {
        for (int k = 0; k < 3; ++k) {
            referenced[t[k]] = true;
        }
    }
    EXPECT_EQ(std::count(referenced.begin(), referenced.end(), false), 0);
    std::size_t next = 0;
    for (const Eigen::Vector3d& vertex : alone.vertices_) {
        while (next < grid.points.size() &&
               vertex != Eigen::Vector3d(grid.points[next][0], grid.points[next][1], grid.points[next][2])) {
            ++next;
        }
        ASSERT_LT(next++, grid.points.size()) << "a vertex that is no point, or out of the points' order";
    }
    Kor::Geometry::Mesh reference;
    reference.vertices_ = alone.vertices_;
    reference.triangles_ = alone.triangles_;
    reference.ComputeVertexNormals(true);
    EXPECT_EQ(alone.vertex_normals_, reference.vertex_normals_);
    EXPECT_EQ(alone.triangle_normals_, reference.triangle_normals_);
    for (const int processors : {2, 3, 8, 13}) {
        const Kor::Testing::ScopedProcessorCount count(processors);
        const Kor::Geometry::Mesh mesh = CreateMesh(grid.points, grid.indices, 4.0);
        EXPECT_EQ(mesh.vertices_, alone.vertices_) << processors << " processors";
        EXPECT_EQ(mesh.triangles_, alone.triangles_) << processors << " processors";
        EXPECT_EQ(mesh.vertex_normals_, alone.vertex_normals_) << processors << " processors";
        EXPECT_EQ(mesh.triangle_normals_, alone.triangle_normals_) << processors << " processors";
    }
}

// A corrupt index image must fail before any point is read through it.
TEST(CreateMesh, RefusesIndexImagesThatPointPastThePoints) {
    EXPECT_EQ(ThrownMessage([&] { CreateMesh(square, Cell(0, 1, 4, 3), 10); }),
              "Cannot create mesh.  The grid index image refers to point 4, but there are only 4 points.");
    EXPECT_EQ(ThrownMessage([&] { CreateMesh(square, cv::Mat(2, 2, CV_32F, cv::Scalar(0)), 10); }),
              "Cannot create mesh.  The grid index image must hold one 32-bit integer per grid point.");
}

} // namespace
