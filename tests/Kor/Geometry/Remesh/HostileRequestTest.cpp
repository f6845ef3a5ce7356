/*
 * Sends requests with bad indices, non-finite numbers or extreme parameters to the remesher and
 * checks the start of each refusal message. Every table row holds a closure that builds its input,
 * spoils one thing and calls Remesh through the small helpers or directly. The single test body
 * runs the closure and compares the message caught from it. One table covers the input data, the
 * other the parameters.
 */
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "../SphereFixture.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::FieldAligned::Parameters;
using Kor::Geometry::FieldAligned::Remesh;

// 576 triangles on 290 vertices; the cloud has 600 points, which count as 1200 triangles.
Kor::Geometry::Mesh Sphere() { return Kor::Testing::SphereMesh(12, 24); }
Kor::Geometry::PointCloud Cloud() { return Kor::Testing::SphereCloud(600, 1.0); }

// The closure takes and returns nothing, so meshes, clouds and parameter changes of different
// kinds fit into one table. It runs in the test body, not while the table is built.
struct HostileCase {
    std::string name;
    std::function<void()> run;
    std::string message;  // the start of the refusal
};

// Starts from the defaults and lets the caller change what it needs, so a row's refusal can be
// traced to the field it sets.
Parameters With(const std::function<void(Parameters&)>& change) {
    Parameters p;
    change(p);
    return p;
}

// The result is dropped, since these rows are about the exception that leaves the call.
void OnMesh(Kor::Geometry::Mesh mesh, const Parameters& p) { Remesh(mesh, p, {}); }
void OnSphere(const Parameters& p) { OnMesh(Sphere(), p); }
void OnCloud(const Parameters& p) { Remesh(Cloud(), p, {}); }

// Overwrites one corner of an otherwise intact sphere. The triangle must lie in 0..575 and the
// corner in 0..2, as neither is checked here; the index is stored as given, because a bad one is
// the point.
Kor::Geometry::Mesh WithCorner(int triangle, int corner, int index) {
    Kor::Geometry::Mesh mesh = Sphere();
    mesh.triangles_[static_cast<std::size_t>(triangle)][corner] = index;
    return mesh;
}

class HostileRequest : public testing::TestWithParam<HostileCase> {};

// Every one of these would crash, read outside the input or run without bound in the engine.
TEST_P(HostileRequest, IsRefusedWithAClearMessage) {
    const std::string message = Kor::Testing::ThrownMessage(GetParam().run);
    // Compares the beginning only, so a row may stop before the end of a long message. A message
    // shorter than the expected text is a plain mismatch, because substr cuts the length to what
    // is there.
    EXPECT_EQ(message.substr(0, GetParam().message.size()), GetParam().message) << message;
}

// Valid indices run from 0 to 289, so 290 is the first one past the end, and -1 tests the other
// side. Triangle 575 is the last of the 576, which shows that the index check reaches the end of
// the list. The element numbers in the messages are the positions spoiled in the closures.
INSTANTIATE_TEST_SUITE_P(
    Indices, HostileRequest,
    testing::Values(
        HostileCase{"IndexEqualToVertexCount", [] { OnMesh(WithCorner(3, 1, 290), Parameters{}); },
                    "Cannot remesh.  Triangle 3 refers to a vertex that does not exist; the mesh has 290 vertices."},
        HostileCase{"NegativeIndex", [] { OnMesh(WithCorner(575, 2, -1), Parameters{}); },
                    "Cannot remesh.  Triangle 575 refers to a vertex that does not exist;"},
        HostileCase{"VerticesWithoutNormals",
                    [] {
                        Kor::Geometry::Mesh mesh;
                        // Copies the positions alone, so the mesh has neither triangles nor
                        // normals to work from.
                        mesh.vertices_ = Sphere().vertices_;
                        OnMesh(mesh, Parameters{});
                    },
                    "Cannot remesh a mesh without triangles.  Its vertices have no normals."},
        HostileCase{"NotANumberPosition",
                    [] {
                        Kor::Geometry::Mesh mesh = Sphere();
                        // One bad coordinate is enough for a refusal, and the message names the
                        // vertex, not the axis.
                        mesh.vertices_[7].y() = std::numeric_limits<double>::quiet_NaN();
                        OnMesh(mesh, Parameters{});
                    },
                    "Cannot remesh.  Vertex 7 has a position that is not a finite number."},
        HostileCase{"InfinitePointOfCloud",
                    [] {
                        Kor::Geometry::PointCloud cloud = Cloud();
                        cloud.points_[3].x() = std::numeric_limits<double>::infinity();
                        Remesh(cloud, Parameters{}, {});
                    },
                    "Cannot remesh.  Point 3 has a position that is not a finite number."},
        HostileCase{"NotANumberNormalOfCloud",
                    [] {
                        Kor::Geometry::PointCloud cloud = Cloud();
                        // The point's position stays finite, so the refusal must come from the
                        // check of the normals.
                        cloud.normals_[5].z() = std::numeric_limits<double>::quiet_NaN();
                        Remesh(cloud, Parameters{}, {});
                    },
                    "Cannot remesh.  Point 5 has a normal that is not a finite number."},
        HostileCase{"CloudWithoutNormals",
                    [] {
                        Kor::Geometry::PointCloud cloud = Cloud();
                        // Leaves the 600 positions in place, so the cloud is not empty and the
                        // missing normals are the reason for the refusal.
                        cloud.normals_.clear();
                        Remesh(cloud, Parameters{}, {});
                    },
                    "Cannot remesh the point cloud.  It has no normals."}),
    [](const auto& info) { return info.param.name; });

// The count limits follow from the input: 10 x 576 = 5760 faces and 10 x 290 = 2900 vertices for
// the sphere, 10 x 1200 = 12000 faces for the cloud. The rows with 5761 and 12001 ask for one face
// more than allowed, so they fix the exact limit, while the huge values show that a request is
// refused instead of being worked on. The symmetry rows use numbers outside the short lists of
// accepted values.
INSTANTIATE_TEST_SUITE_P(
    Parameters, HostileRequest,
    testing::Values(
        HostileCase{"HugeFaceCount", [] { OnSphere(With([](Parameters& p) { p.faceCount = 2000000000; })); },
                    "Cannot remesh.  The face count 2000000000 is larger than 5760, at most 10 times the input's "
                    "and at most 10000000."},
        HostileCase{"FaceCountJustAboveTenfold", [] { OnSphere(With([](Parameters& p) { p.faceCount = 5761; })); },
                    "Cannot remesh.  The face count 5761 is larger than 5760"},
        HostileCase{"CloudFaceCount", [] { OnCloud(With([](Parameters& p) { p.faceCount = 12001; })); },
                    "Cannot remesh.  The face count 12001 is larger than 12000"},
        HostileCase{"HugeVertexCount", [] { OnSphere(With([](Parameters& p) { p.vertexCount = 2000000000; })); },
                    "Cannot remesh.  The vertex count 2000000000 is larger than 2900"},
        HostileCase{"TinyScale", [] { OnSphere(With([](Parameters& p) { p.scale = 1e-30f; })); },
                    "Cannot remesh.  The edge length 1e-30 is below a hundredth of the input's average edge length"},
        HostileCase{"TinyScaleOnCloud", [] { OnCloud(With([](Parameters& p) { p.scale = 1e-30f; })); },
                    "Cannot remesh.  The edge length 1e-30 is below a hundredth"},
        HostileCase{"InfiniteScale",
                    [] { OnSphere(With([](Parameters& p) { p.scale = std::numeric_limits<float>::infinity(); })); },
                    "Cannot remesh.  The edge length must be finite."},
        // A lattice wider than the whole surface collapses it onto single points.
        HostileCase{"EdgeLongerThanTheSurface", [] { OnSphere(With([](Parameters& p) { p.scale = 10.0f; })); },
                    "Cannot remesh.  No face is left at an edge length of 10, which is too long for this surface"},
        HostileCase{"EdgeLongerThanTheCloud", [] { OnCloud(With([](Parameters& p) { p.scale = 10.0f; })); },
                    "Cannot remesh.  No face is left at an edge length of 10"},
        HostileCase{"HugeNeighbourCount", [] { OnCloud(With([](Parameters& p) { p.knnPoints = 1000000000; })); },
                    "Cannot remesh.  The number of neighbours 1000000000 is larger than 64."},
        HostileCase{"HugeSmoothing", [] { OnSphere(With([](Parameters& p) { p.smoothIterations = 1000000000; })); },
                    "Cannot remesh.  The number of smoothing iterations 1000000000 is larger than 100."},
        HostileCase{"PositionSymmetryFive", [] { OnSphere(With([](Parameters& p) { p.posy = 5; })); },
                    "Cannot remesh.  The position symmetry must be 3 or 4, not 5."},
        HostileCase{"RotationSymmetryThree", [] { OnSphere(With([](Parameters& p) { p.rosy = 3; })); },
                    "Cannot remesh.  The rotation symmetry must be 2, 4 or 6, not 3."},
        HostileCase{"HugeRotationSymmetry", [] { OnSphere(With([](Parameters& p) { p.rosy = 1000000000; })); },
                    "Cannot remesh.  The rotation symmetry must be 2, 4 or 6, not 1000000000."}),
    [](const auto& info) { return info.param.name; });

} // namespace
