/*
 * Runs the mesh operations that build, edit, sample and merge surfaces, and checks the geometry,
 * the attributes that survive, and the exact texts of exceptions and log lines. Reconstruction
 * starts from sampled spheres; most editing tests start from a two-triangle square small enough to
 * follow by hand. A log capture is created before the call whose message is checked, and the last
 * text it holds is compared. Refusals are compared as strings through ThrownMessage, which gives
 * "no exception" when the call succeeds, so any change of wording, even a trailing space, fails
 * here.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SphereFixture.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::Mesh;

using Kor::Testing::ThrownMessage;

// Two triangles sharing the edge 1-2, with every per-vertex attribute.
Mesh Square() {
    Mesh mesh;
    mesh.vertices_ = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.vertex_normals_.assign(4, {0, 0, 1});
    mesh.vertex_colors_ = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    // Both triangles wind anticlockwise seen from +z, in agreement with the vertex normals. The
    // uvs set below equal each vertex's x and y, which makes it easy to see which vertex a uv came
    // from.
    mesh.triangles_ = {{0, 1, 2}, {2, 1, 3}};
    mesh.uvs = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    return mesh;
}

TEST(MeshReconstruction, PoissonSphereIsClosedWithUnitVertexNormals) {
    Kor::Testing::LogCapture log;
    const auto cloud = Kor::Testing::SphereCloud(2000, 1.0);
    // The arguments after the cloud are depth, width, scale, linear fit and thread count. A width
    // of 0 leaves the depth of 5 to set the resolution.
    const Mesh mesh = Mesh::CreateWithPoisson(cloud, 5, 0, 1.1f, false, 1);
    EXPECT_GT(mesh.triangles_.size(), 500u);
    EXPECT_TRUE(mesh.HasVertexNormals());
    EXPECT_FALSE(mesh.HasVertexColors());
    EXPECT_FALSE(mesh.HasTriangleNormals());
    EXPECT_TRUE(mesh.uvs.empty());
    // The cloud samples a sphere of radius 1, so each vertex's distance from the origin measures
    // the surface error directly.
    for (const auto& v : mesh.vertices_) {
        EXPECT_NEAR(v.norm(), 1, 0.05);
    }
    for (const auto& n : mesh.vertex_normals_) {
        EXPECT_NEAR(n.norm(), 1, 1e-9);
    }
    EXPECT_EQ(log.Texts().back(), "Poisson meshing: " + std::to_string(mesh.triangles_.size()) +
                                      " triangles from 2000 points ");

    // A depth of 1 is refused only while the width is 0. The next two calls lift one condition
    // each: a depth of 2 with no width, then a depth of 1 with a width of 0.5.
    EXPECT_EQ(ThrownMessage([&] { Mesh::CreateWithPoisson(cloud, 1, 0, 1.1f, false, 1); }),
              "Assertion failed: (depth > 1) || (width > 0)");
    EXPECT_EQ(ThrownMessage([&] { Mesh::CreateWithPoisson(cloud, 2, 0, 1.1f, false, 1); }), "no exception");
    EXPECT_EQ(ThrownMessage([&] { Mesh::CreateWithPoisson(cloud, 1, 0.5f, 1.1f, false, 1); }), "no exception");
}

// Input on which Open3D's octree set-up would loop forever or need an octree beyond memory is
// refused before Open3D sees it; nothing here may take more than a moment.
TEST(MeshReconstruction, PoissonRefusesOctreesThatFloatsCannotHold) {
    const auto sphere = Kor::Testing::SphereCloud(500, 1.0);
    // Works on a copy of the sphere, so the rows do not affect each other. Each added point gets a
    // normal too, because Poisson needs one normal per point.
    const auto with = [&](std::vector<Eigen::Vector3d> points) {
        Kor::Geometry::PointCloud cloud = sphere;
        for (const auto& point : points) {
            cloud.points_.push_back(point);
            cloud.normals_.emplace_back(0, 0, 1);
        }
        return cloud;
    };
    const std::string prefix = "Cannot create a Poisson surface.  ";
    // The largest float is about 3.4e38. A coordinate of 3e38 fits, but the span from -3e38 to
    // 3e38 is 6e38 and does not; 1e39 fails by itself, and an extent of 3e38 scaled by 2 fails
    // after scaling. For the width of a millionth, an extent of about 2 times 1.1 needs more than
    // 21 halvings to reach 1e-6, well past 16 levels.
    const struct {
        const char* name;
        Kor::Geometry::PointCloud cloud;
        int depth;
        float width;
        float scale;
        std::string message;
    } rows[] = {
        {"a triangle near both ends of float", with({{3e38, 3e38, 0}, {-3e38, -3e38, 0}, {3e38, -3e38, 0}}), 1, 0.5f,
         1.1f, prefix + "The points spread wider than float coordinates can hold."},
        {"a point beyond float", with({{1e39, 0, 0}}), 1, 0.5f, 1.1f,
         prefix + "A point lies beyond the range of float coordinates."},
        {"a scale of 1e30", sphere, 1, 0.05f, 1e30f, prefix + "The octree would need more than 16 levels."},
        {"a scaled extent beyond float", with({{3e38, 0, 0}}), 1, 0.5f, 2.0f,
         prefix + "The scaled extent of the points is beyond float coordinates."},
        {"an infinite width", sphere, 1, INFINITY, 1.1f, prefix + "The octree width must be a finite number."},
        {"a width of a millionth", sphere, 1, 1e-6f, 1.1f, prefix + "The octree would need more than 16 levels."},
        {"a depth of 17 without a width", sphere, 17, 0, 1.1f, prefix + "The octree would need more than 16 levels."},
        {"a scale of 0", sphere, 5, 0, 0, prefix + "The scale must be a positive finite number."},
        {"an infinite scale", sphere, 5, 0, INFINITY, prefix + "The scale must be a positive finite number."},
    };
    // The message has to match in full, so a row also fails if a different check refuses its input
    // first.
    for (const auto& row : rows) {
        EXPECT_EQ(ThrownMessage([&] { Mesh::CreateWithPoisson(row.cloud, row.depth, row.width, row.scale, false, 1); }),
                  row.message)
            << row.name;
    }
}

TEST(MeshReconstruction, BallPivotingKeepsColours) {
    auto cloud = Kor::Testing::SphereCloud(3000, 1.0);
    // Open3D counts a cloud as coloured only when there are as many colours as points.
    cloud.colors_.assign(cloud.points_.size(), Eigen::Vector3d(0.5, 0.5, 0.5));
    Kor::Testing::LogCapture log;
    // The list holds ball radii. On average a point has 4π/3000, about 0.0042, of the unit
    // sphere's area, a spacing near 0.065, so balls 0.1 and 0.2 wide can rest on neighbouring
    // points.
    const Mesh mesh = Mesh::CreateWithBallPivoting(cloud, {0.05, 0.1});
    EXPECT_GT(mesh.triangles_.size(), 1000u);
    EXPECT_TRUE(mesh.HasVertexColors());
    EXPECT_TRUE(mesh.HasVertexNormals());
    EXPECT_FALSE(mesh.HasTriangleNormals());
    EXPECT_EQ(log.Texts().back(), "Ball pivoting meshing: " + std::to_string(mesh.triangles_.size()) +
                                      " triangles from 3000 points ");
}

TEST(MeshEditing, DecimationAndSmoothingCheckTheirParametersInOrder) {
    const Mesh sphere = Kor::Testing::SphereMesh(10, 20);
    const std::string decimation = "Cannot simplify the mesh with quadratic decimation. ";
    // With all three arguments wrong the triangle count is reported. Each following call repairs
    // one more argument, which fixes the order of the checks.
    EXPECT_EQ(ThrownMessage([&] { sphere.SimplifyQuadricDecimation(0, 0, 0); }),
              decimation + "The triangle count must be positive.");
    EXPECT_EQ(ThrownMessage([&] { sphere.SimplifyQuadricDecimation(10, 0, 0); }),
              decimation + "The maximum merge distance must be positive.");
    EXPECT_EQ(ThrownMessage([&] { sphere.SimplifyQuadricDecimation(10, 1, 0); }),
              decimation + "The boundary weight must be positive.");

    const std::string taubin = "Cannot smooth the mesh with Taubin filter. ";
    const std::string mu = taubin + "The second laplacian smoothing parameter must be negative and its magnitude "
                                    "greater or equal to the first laplacian smoothing parameter.";
    struct Case {
        int iterations;
        double lambda, mu;
        std::string message;
    };
    // The rows repair one parameter at a time, in the order of the checks. With lambda 0.5, a mu
    // of -0.4 is too small in magnitude and 0 is not negative, while -0.5 is accepted because
    // equal magnitudes are allowed.
    const Case cases[] = {
        {0, 0, 0, taubin + "The number of iterations must be positive."},
        {1, 0, -0.5, taubin + "The first laplacian smoothing parameter must be positive."},
        {1, 0.5, -0.4, mu},
        {1, 0.5, 0, mu},
        {1, 0.5, -0.5, "no exception"},
    };
    Mesh square = Square();
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownMessage([&] { square.FilterSmoothTaubin(c.iterations, c.lambda, c.mu); }), c.message);
    }
}

TEST(MeshEditing, DecimationReducesAndLogs) {
    const Mesh sphere = Kor::Testing::SphereMesh(100, 100);
    Kor::Testing::LogCapture log;
    const Mesh reduced = sphere.SimplifyQuadricDecimation(2000, 0.1, 1);
    // The requested count is an upper limit, so the exact result is not fixed; the log text below
    // is built from the actual counts.
    EXPECT_LE(reduced.triangles_.size(), 2000u);
    EXPECT_TRUE(reduced.HasVertexNormals());
    EXPECT_FALSE(reduced.HasTriangleNormals());
    EXPECT_EQ(log.Texts().back(), "Mesh quadratic decimation [triangleCount=2000, maximumMergeDistance=0.1, "
                                  "boundaryWeight=1] reduced triangles " +
                                      std::to_string(sphere.triangles_.size()) + " to " +
                                      std::to_string(reduced.triangles_.size()) + ". ");

    // The negative step is slightly stronger than the positive one, which counters the shrinking
    // of plain Laplacian smoothing. Only positions move, so the vertex count stays.
    const Mesh smoothed = reduced.FilterSmoothTaubin(2, 0.5, -0.53);
    EXPECT_EQ(smoothed.vertices_.size(), reduced.vertices_.size());
    EXPECT_EQ(log.Texts().back(), "Taubin smoothing: vertices=" + std::to_string(reduced.vertices_.size()) +
                                      " faces=" + std::to_string(reduced.triangles_.size()) +
                                      " iterations=2 lamda=0.5, mu=-0.53 ");
}

TEST(MeshEditing, RemovingVerticesKeepsUVsInStep) {
    Mesh mesh = Square();
    const Mesh before = mesh;
    // The sizes in the message are mask first, then vertices. The check must come before any
    // editing, as the comparison of vertices below shows.
    EXPECT_EQ(ThrownMessage([&] { mesh.RemoveVerticesByMask({false, false, true}); }),
              "Cannot remove mesh vertices by mask.  The mask has a different size than the vertices: [3, 4].");
    EXPECT_EQ(mesh.vertices_, before.vertices_);

    // Removing vertex 0 also drops triangle {0, 1, 2}, which used it. The others move down by one,
    // so {2, 1, 3} becomes {1, 0, 2}, and the uvs lose their first entry in the same way.
    mesh.RemoveVerticesByMask({true, false, false, false});
    EXPECT_EQ(mesh.vertices_.size(), 3u);
    EXPECT_EQ(mesh.uvs, (std::vector<cv::Vec2f>{{1, 0}, {0, 1}, {1, 1}}));
    EXPECT_EQ(mesh.triangles_, (std::vector<Eigen::Vector3i>{{1, 0, 2}}));

    Kor::Testing::LogCapture log;
    Mesh used = Square();
    // Each vertex is used by a triangle, so nothing changes and nothing is logged.
    used.RemoveUnreferencedVerticesSafe();
    EXPECT_EQ(used.vertices_, Square().vertices_);
    EXPECT_TRUE(log.Texts().empty());

    Mesh unused = Square();
    // Without the first triangle, vertex 0 is unreferenced and must go together with its uv.
    unused.triangles_ = {{2, 1, 3}};
    unused.RemoveUnreferencedVerticesSafe();
    EXPECT_EQ(unused.vertices_.size(), 3u);
    EXPECT_EQ(unused.uvs.size(), 3u);
    EXPECT_TRUE(log.Texts().empty());

    Mesh extraUVs = Square();
    extraUVs.triangles_ = {{2, 1, 3}};
    // Five uvs for four vertices cannot be paired one to one. The uvs are expected to stay at 5
    // while the vertices drop to 3, and a warning reports both numbers.
    extraUVs.uvs.push_back({0.5f, 0.5f});
    extraUVs.RemoveUnreferencedVerticesSafe();
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"After removing unreferenced vertices, vertex UV count (5) is "
                                                    "greater than vertex count (3)."});
    EXPECT_EQ(log.Lines()[0].severity, google::GLOG_WARNING);
}

TEST(MeshEditing, SerializeVerticesGivesEveryCornerItsOwnVertex) {
    Mesh mesh = Square();
    mesh.texture = "missing.png";
    const Mesh serialized = mesh.SerializeVertices();
    EXPECT_EQ(serialized.vertices_.size(), 6u);
    EXPECT_EQ(serialized.triangles_, (std::vector<Eigen::Vector3i>{{0, 1, 2}, {3, 4, 5}}));
    // Corner c of triangle t becomes vertex 3t + c. New vertex 3 is therefore the first corner of
    // {2, 1, 3}, old vertex 2, and new vertex 5 is old vertex 3, whose uv is (1, 1).
    EXPECT_EQ(serialized.vertices_[3], mesh.vertices_[2]);
    EXPECT_EQ(serialized.vertex_colors_[5], mesh.vertex_colors_[3]);
    EXPECT_EQ(serialized.vertex_normals_.size(), 6u);
    // Uvs are now stored per corner instead of per vertex; the size must hold before element 5 is
    // read.
    ASSERT_EQ(serialized.triangle_uvs_.size(), 6u);
    EXPECT_EQ(serialized.triangle_uvs_[5], Eigen::Vector2d(1, 1));
    EXPECT_TRUE(serialized.uvs.empty());
    EXPECT_TRUE(serialized.texture.empty());  // the file does not exist

    Mesh points = Square();
    points.triangles_.clear();
    EXPECT_EQ(ThrownMessage([&] { points.SerializeVertices(); }),
              "Cannot serialize triangle vertices.  There mesh must have both triangles and vertices.");
}

TEST(MeshEditing, SamplingLeavesTheMeshAlone) {
    Mesh mesh = Square();
    Kor::Testing::LogCapture log;
    const auto cloud = mesh.SamplePointsUniformly(500, true);
    EXPECT_EQ(cloud.Size(), 500u);
    EXPECT_TRUE(cloud.HasNormals());
    // The square has no triangle normals to begin with, and sampling must not leave any behind
    // even though the cloud gets normals.
    EXPECT_FALSE(mesh.HasTriangleNormals());
    EXPECT_EQ(log.Texts().back(), "Sample 500 points uniformly from 2 triangles. ");
    for (const auto& p : cloud.points_) {
        // The square lies in the plane z = 0 with x from 0 to 1; the slack only covers rounding in
        // the mix of corner positions.
        EXPECT_NEAR(p.z(), 0, 1e-12);
        EXPECT_GE(p.x(), -1e-12);
        EXPECT_LE(p.x(), 1 + 1e-12);
    }
}

TEST(MeshEditing, MergeJoinsAndWeldsOnlyTwoRealMeshes) {
    Mesh a = Square();
    a.texture = "a.png";
    // Merging a mesh with itself or with an empty one keeps its uvs or texture, unlike the real
    // merge below, which drops both.
    EXPECT_EQ(Kor::Geometry::Merge(a, a, 0.1).uvs, a.uvs);
    EXPECT_EQ(Kor::Geometry::Merge(a, Mesh(), 0.1).texture, "a.png");
    EXPECT_EQ(Kor::Geometry::Merge(Mesh(), a, 0.1).texture, "a.png");

    Mesh b = Square();
    b.texture = "b.png";
    // Moves b's left edge onto a's right edge, so two vertex pairs coincide and 4 + 4 - 2 = 6
    // remain. The weld distance of 0.01 is far below the side length of 1, so no other vertices
    // join.
    b.Translate(Eigen::Vector3d(1, 0, 0));
    Kor::Testing::LogCapture log;
    const Mesh merged = Kor::Geometry::Merge(a, b, 0.01);
    EXPECT_EQ(merged.vertices_.size(), 6u);  // the shared edge is welded
    EXPECT_EQ(merged.triangles_.size(), 4u);
    // One uv per vertex cannot serve both textures: the welded corner at (1, 0, 0) has uv (1, 0)
    // in a but (0, 0) in b.
    EXPECT_TRUE(merged.uvs.empty());
    EXPECT_TRUE(merged.texture.empty());
    EXPECT_EQ(log.Texts().back(), "Merge mesh with 6 vertices and 4triangles. ");
}

} // namespace
