/*
 * Checks what field-aligned remeshing tells its caller besides the faces: the progress steps, the
 * logged request and the outcome for empty input. Each table row pairs a way to run Remesh on a
 * unit sphere with the exact list of steps it must report; the parameterised test records the
 * reports and compares the two lists. The expected lists come from MeshSteps for inputs with
 * triangles and from cloudSteps for inputs without. The separate tests at the end cover the log
 * block, empty inputs and a run without a progress function.
 */
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../SphereFixture.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Support/LogCapture.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::FieldAligned::Parameters;
using Kor::Geometry::FieldAligned::Remesh;

using Step = std::tuple<std::string, int, int>;

// One row of the table. The name becomes part of the test's name, so it has to be unique and made
// of letters, digits and underscores.
struct ProgressCase {
    std::string name;
    // Remesh is called with a mesh in some rows and a cloud in others; the wrappers below give
    // both the same signature, so one test body can run either.
    std::function<AnyMesh(const Parameters&, const Kor::Geometry::FieldAligned::Progress&)> run;
    Parameters parameters;
    std::vector<Step> expected;
};

// 12 rings of 24 vertices and two poles make 290 vertices and 576 triangles. The rings are pi/13
// (0.242) apart and the segments pi/12 (0.262), so the longest edges are the diagonals near the
// equator, which the subdivision cases below depend on.
AnyMesh OnSphereMesh(const Parameters& p, const Kor::Geometry::FieldAligned::Progress& progress) {
    return Remesh(Kor::Testing::SphereMesh(12, 24), p, progress);
}

AnyMesh OnSphereCloud(const Parameters& p, const Kor::Geometry::FieldAligned::Progress& progress) {
    return Remesh(Kor::Testing::SphereCloud(600, 1.0), p, progress);
}

// The sphere's vertices alone, normals included: a mesh without triangles.
AnyMesh OnVerticesOnly(const Parameters& p, const Kor::Geometry::FieldAligned::Progress& progress) {
    const Kor::Geometry::PointCloud cloud = Kor::Testing::SphereCloud(600, 1.0);
    Kor::Geometry::Mesh mesh;
    mesh.vertices_ = cloud.points_;
    mesh.vertex_normals_ = cloud.normals_;
    return Remesh(mesh, p, progress);
}

// Starts from the default parameters and applies one change, so that a row of the table shows just
// what differs from the defaults.
Parameters With(const std::function<void(Parameters&)>& change) {
    Parameters p;
    change(p);
    return p;
}

// The steps expected for a mesh with triangles. A step that is left out keeps its number: without
// subdivision the indexes go 0, 3, 4 and so on, while the count stays the same. Alignment to
// boundaries is different, as it adds a step to the count.
std::vector<Step> MeshSteps(bool subdivide, const char* normals, bool aligned) {
    const int count = aligned ? 13 : 12;
    std::vector<Step> steps{{"Computing mesh statistics", 0, count}};
    if (subdivide) {
        steps.emplace_back("Building directed edges", 1, count);
        steps.emplace_back("Subdividing mesh", 2, count);
    }
    steps.insert(steps.end(), {{"Building directed edges", 3, count},
                               {"Computing adjacency matrix", 4, count},
                               {normals, 5, count},
                               {"Compute dual vertex areas", 6, count}});
    // The alignment step takes index 7 and moves the rest up by one: the last step is 7 + 4 = 11
    // of 12 without it and 8 + 4 = 12 of 13 with it. Either way the last index is the count less
    // one.
    const int s = aligned ? 8 : 7;
    if (aligned) {
        steps.emplace_back("Aligning to boundaries", 7, count);
    }
    steps.insert(steps.end(), {{"Optimizing orientation field", s, count},
                               {"Computing orientation singularities", s + 1, count},
                               {"Optimizing position field", s + 2, count},
                               {"Extracting graph", s + 3, count},
                               {"Extracting faces", s + 4, count}});
    return steps;
}

const std::vector<Step> cloudSteps{{"Computing mesh statistics", 0, 7},
                                   {"Computing point cloud adjacency matrix", 1, 7},
                                   {"Optimizing orientation field", 2, 7},
                                   {"Computing orientation singularities", 3, 7},
                                   {"Optimizing position field", 4, 7},
                                   {"Extracting graph", 5, 7},
                                   {"Extracting faces", 6, 7}};

class RemeshProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(RemeshProgress, ReportsEveryStepOnce) {
    std::vector<Step> steps;
    // Appends each report as it arrives, so comparing the whole lists catches a step that is
    // repeated, left out, out of order or given with another count.
    const AnyMesh result = GetParam().run(GetParam().parameters, [&](const std::string& text, int index, int count) {
        steps.emplace_back(text, index, count);
    });
    EXPECT_EQ(steps, GetParam().expected);
    // Guards against a run that reports its steps properly but extracts no faces.
    EXPECT_GT(result.FaceCount(), 0u);
}

// The sphere's longest edge is about 0.355, not twice its average: it is subdivided as soon as
// that is more than half the target edge (the defaults give an edge near the input's), whatever
// the flow, and not for an edge of 0.8.
INSTANTIATE_TEST_SUITE_P(
    Tables, RemeshProgress,
    testing::Values(
        ProgressCase{"MeshSubdivided", OnSphereMesh, Parameters{}, MeshSteps(true, "Generating smooth normals", false)},
        ProgressCase{"MeshNotSubdivided", OnSphereMesh, With([](Parameters& p) { p.scale = 0.8f; }),
                     MeshSteps(false, "Generating smooth normals", false)},
        ProgressCase{"TrianglesLongestEdgeAboveHalfTheTarget", OnSphereMesh,
                     With([](Parameters& p) { p.scale = 0.6f; }), MeshSteps(true, "Generating smooth normals", false)},
        ProgressCase{"QuadDominantLongestEdgeAboveHalfTheTarget", OnSphereMesh, With([](Parameters& p) {
                         p.rosy = 2;
                         p.posy = 4;
                         // Half of 0.6 is 0.3, below the longest edge of 0.355, so the mesh is
                         // subdivided; half of 0.8 is 0.4, above it, so it is not.
                         p.scale = 0.6f;
                     }),
                     MeshSteps(true, "Generating smooth normals", false)},
        ProgressCase{"PureQuadsLongestEdgeAboveHalfTheTarget", OnSphereMesh, With([](Parameters& p) {
                         p.rosy = 2;
                         p.posy = 4;
                         p.pureQuad = true;
                         // Half of 0.65 is 0.325, still below the longest edge, so pure quads
                         // follow the same rule.
                         p.scale = 0.65f;
                     }),
                     MeshSteps(true, "Generating smooth normals", false)},
        ProgressCase{"CreaseAngleZeroGivesCreaseNormals", OnSphereMesh,
                     With([](Parameters& p) { p.creaseAngleThreshold = 0.0f; }),
                     MeshSteps(true, "Generating crease normals", false)},
        // A closed mesh has no boundary, but the step is still taken.
        ProgressCase{"MeshAlignedToBoundaries", OnSphereMesh, With([](Parameters& p) { p.alignToBoundaries = true; }),
                     MeshSteps(true, "Generating smooth normals", true)},
        ProgressCase{"Cloud", OnSphereCloud, With([](Parameters& p) { p.knnPoints = 0; }), cloudSteps},
        ProgressCase{"CloudIgnoresBoundaries", OnSphereCloud, With([](Parameters& p) { p.alignToBoundaries = true; }),
                     cloudSteps},
        ProgressCase{"MeshWithoutTrianglesIsACloud", OnVerticesOnly, Parameters{}, cloudSteps}),
    [](const auto& info) { return info.param.name; });

TEST(RemeshDriver, LogsTheRequestAsGiven) {
    Parameters p;
    p.rosy = 4;
    p.posy = 4;
    p.scale = 0.5f;
    // A negative neighbour count has to show up in the log as it was passed, not as a corrected
    // value.
    p.knnPoints = -3;
    p.pureQuad = true;
    p.extrinsicSmoothness = false;
    Kor::Testing::LogCapture log;
    // The request is logged even for an empty cloud, so the block can be checked without remeshing
    // anything. The capture is created first, or the message would be gone before it could be
    // read.
    Remesh(Kor::Geometry::PointCloud{}, p, {});
    const std::string block = "Running field-aligned remeshing:\n"
                              "   Rotation symmetry      : 4\n"
                              "   Position symmetry      : 4\n"
                              "   Scale                  : 0.5\n"
                              "   Face count             : 0\n"
                              "   Vertex count           : 0\n"
                              "   Crease angle threshold : -1\n"
                              "   Smoothness mode        : intrinsic\n"
                              "   Align to boundaries    : no\n"
                              "   Smooth iterations      : 0\n"
                              "   kNN points             : -3\n"
                              "   Deterministic          : yes\n"
                              "   Output mode            : quad mesh\n\n";
    // glog takes one trailing line break off a message; the empty line that ends the block stays.
    const std::string logged = block.substr(0, block.size() - 1);
    // Other messages may be captured too, so the block is found by its opening words, and the
    // count proves that it was logged exactly once.
    int blocks = 0;
    for (const auto& line : log.Lines()) {
        if (line.text.rfind("Running field-aligned", 0) == 0) {
            ++blocks;
            EXPECT_EQ(line.text, logged);
        }
    }
    EXPECT_EQ(blocks, 1);
}

// Empty inputs are no error: nothing is reported and nothing comes back.
TEST(RemeshDriver, EmptyInputsGiveEmptyMeshes) {
    int reports = 0;
    const auto count = [&](const std::string&, int, int) { ++reports; };
    EXPECT_EQ(Remesh(Kor::Geometry::PointCloud{}, Parameters{}, count), AnyMesh{});
    EXPECT_EQ(Remesh(Kor::Geometry::Mesh{}, Parameters{}, count), AnyMesh{});
    // One counter serves both calls, so a single report from either the cloud or the mesh makes
    // this fail.
    EXPECT_EQ(reports, 0);
}

// Without a progress function the remeshing runs silently instead of failing at the first step.
TEST(RemeshDriver, RunsWithoutProgressFunction) {
    const AnyMesh result = Remesh(Kor::Testing::SphereMesh(12, 24), Parameters{}, {});
    EXPECT_GT(result.TriangleCount(), 0u);
    // The result carries one normal for each position.
    EXPECT_EQ(result.normals.size(), result.positions.size());
    result.Check();
}

} // namespace
