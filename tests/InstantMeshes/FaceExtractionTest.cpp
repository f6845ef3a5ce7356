#include <array>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "InstantMeshes/BVH.h"
#include "InstantMeshes/Extraction.h"
#include "Kor/Geometry/SphereFixture.h"

namespace {

using InstantMeshes::MatrixXf;
using InstantMeshes::MatrixXu;
using InstantMeshes::TaggedLink;
using Triangle = std::array<std::uint32_t, 3>;

// A collapsed surface as the graph extraction hands it over: positions and triangles.
struct Collapsed {
    std::vector<Eigen::Vector3f> points;
    std::vector<Triangle> triangles;
};

Collapsed Sphere() {
    const Kor::Geometry::Mesh mesh = Kor::Testing::SphereMesh(12, 24);
    Collapsed c;
    for (const auto& v : mesh.vertices_) {
        c.points.push_back(v.cast<float>());
    }
    for (const auto& t : mesh.triangles_) {
        c.triangles.push_back(
            {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]), static_cast<std::uint32_t>(t[2])});
    }
    return c;
}

// The upper half: its rim is the input's own boundary.
Collapsed Dome() {
    Collapsed c = Sphere();
    std::vector<Triangle> kept;
    for (const Triangle& t : c.triangles) {
        if (c.points[t[0]].z() + c.points[t[1]].z() + c.points[t[2]].z() > 0) {
            kept.push_back(t);
        }
    }
    c.triangles = kept;
    return c;
}

// A third face on an edge, standing off the surface: the edge is no longer manifold.
Collapsed WithFin() {
    Collapsed c = Sphere();
    const Triangle t = c.triangles[40];
    c.points.push_back(1.3f * c.points[t[0]]);
    c.triangles.push_back({t[1], t[0], static_cast<std::uint32_t>(c.points.size() - 1)});
    return c;
}

// Two closed spheres glued along one edge: four faces on it.
Collapsed GluedSpheres() {
    Collapsed c = Sphere();
    const Collapsed other = Sphere();
    const auto offset = static_cast<std::uint32_t>(c.points.size());
    for (const auto& p : other.points) {
        c.points.push_back(p + Eigen::Vector3f(2.0f, 0.0f, 0.0f));
    }
    const Triangle shared = c.triangles[100];
    std::map<std::uint32_t, std::uint32_t> glue{{other.triangles[100][0], shared[1]},
                                                {other.triangles[100][1], shared[0]}};
    for (const Triangle& t : other.triangles) {
        Triangle moved;
        for (int k = 0; k < 3; ++k) {
            const auto found = glue.find(t[k]);
            moved[k] = found != glue.end() ? found->second : t[k] + offset;
        }
        c.triangles.push_back(moved);
    }
    return c;
}

// A sphere and its mirror image across the plane through one of its edges that faces away from
// its centre, glued along that edge: four faces on it. Once they are taken out, the two gaps are
// mirror images, and the edge is the shorter diagonal of both.
Collapsed MirroredSpheresGlued() {
    Collapsed c = Sphere();
    const Triangle shared = c.triangles[100];
    const std::uint32_t u = shared[0], v = shared[1];
    const Eigen::Vector3f middle = 0.5f * (c.points[u] + c.points[v]), n = middle.normalized();
    const auto offset = static_cast<std::uint32_t>(c.points.size());
    const std::size_t count = c.points.size();
    for (std::size_t i = 0; i < count; ++i) {
        c.points.push_back(c.points[i] - 2.0f * n.dot(c.points[i] - middle) * n);
    }
    const std::size_t faces = c.triangles.size();
    for (std::size_t f = 0; f < faces; ++f) {
        Triangle mirrored;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t corner = c.triangles[f][2 - k];
            mirrored[k] = corner == u || corner == v ? corner : corner + offset;
        }
        c.triangles.push_back(mirrored);
    }
    return c;
}

// A face twice in one winding and once in the other, as a collapse leaves a pleat.
Collapsed Pleated() {
    Collapsed c = Sphere();
    const Triangle t = c.triangles[200];
    c.triangles.push_back(t);
    c.triangles.push_back({t[0], t[2], t[1]});
    return c;
}

// A corner mirrored across the opposite edge: its face now lies over its neighbour there, turned
// over, and the surface folds back along that edge.
Collapsed Folded() {
    Collapsed c = Sphere();
    const Triangle t = c.triangles[150];
    const Eigen::Vector3f a = c.points[t[0]], edge = (c.points[t[1]] - a).normalized();
    const Eigen::Vector3f along = edge * edge.dot(c.points[t[2]] - a);
    c.points[t[2]] = a + along - (c.points[t[2]] - a - along);
    return c;
}

// One edge split at the given shares of its length from its end (ascending): where the graph left
// one lattice point as several vertices that far apart, with needle faces between them.
Collapsed SplitEdge(const std::vector<float>& shares) {
    Collapsed c = Sphere();
    const Triangle t = c.triangles[150];
    const std::uint32_t a = t[0], b = t[1];
    std::vector<std::uint32_t> chain{a};
    for (const float share : shares) {
        chain.push_back(static_cast<std::uint32_t>(c.points.size()));
        c.points.push_back(c.points[a] + share * (c.points[b] - c.points[a]));
    }
    chain.push_back(b);
    std::vector<Triangle> split;
    for (const Triangle& face : c.triangles) {
        int k = 0;
        while (k < 3 && !((face[k] == a && face[(k + 1) % 3] == b) || (face[k] == b && face[(k + 1) % 3] == a))) {
            ++k;
        }
        if (k == 3) {
            split.push_back(face);
            continue;
        }
        const bool forward = face[k] == a;
        for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
            const std::uint32_t from = chain[i], to = chain[i + 1];
            split.push_back(forward ? Triangle{from, to, face[(k + 2) % 3]} : Triangle{to, from, face[(k + 2) % 3]});
        }
    }
    c.triangles = split;
    return c;
}

// One lattice point as two vertices a hair apart.
Collapsed Needles() {
    return SplitEdge({1e-5f});
}

// Several lattice points decoded onto one place and a hair beside it, along one edge: needles
// between vertices of one place, whose neighbours are needles too.
Collapsed PiledLatticePoints() {
    return SplitEdge({0.0f, 1e-5f, 1e-5f, 2e-5f});
}

// A face whose three lattice points were decoded to one place: it and its three neighbours have no
// area.
Collapsed FaceOnOnePoint() {
    Collapsed c = Sphere();
    const Triangle t = c.triangles[150];
    c.points[t[1]] = c.points[t[2]] = c.points[t[0]];
    return c;
}

std::vector<std::vector<TaggedLink>> Graph(const Collapsed& c) {
    std::vector<std::vector<TaggedLink>> graph(c.points.size());
    for (const Triangle& t : c.triangles) {
        int first = 0;
        for (int k = 1; k < 3; ++k) {
            if (t[k] < t[first]) {
                first = k;
            }
        }
        graph[t[first]].push_back({t[(first + 1) % 3], t[(first + 2) % 3]});
    }
    return graph;
}

struct EdgeCount {
    int boundary = 0;
    int nonManifold = 0;
    // Edges across which the surface turns back onto itself.
    int folds = 0;
    // Faces without a usable normal, which a cleanup would drop as degenerate.
    int degenerate = 0;
    float shortestEdge = std::numeric_limits<float>::infinity();
};

// Whether both halves of a face (one, for a triangle) have less area than a thousandth of a lattice
// square.
bool Degenerate(const MatrixXf& O, const std::vector<std::uint32_t>& corners, float scale) {
    const auto doubledArea = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        const Eigen::Vector3f u = O.col(b) - O.col(a), w = O.col(c) - O.col(a);
        return u.cross(w).norm();
    };
    const float least = 1e-3f * scale * scale;
    const float first = doubledArea(corners[0], corners[1], corners[2]);
    const float second = corners.size() == 4 ? doubledArea(corners[0], corners[2], corners[3]) : 0.0f;
    return first < least && second < least;
}

EdgeCount Count(const MatrixXu& F, const MatrixXf& O, float scale) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Eigen::Vector3f>> normals;
    EdgeCount count;
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        std::vector<std::uint32_t> corners;
        for (Eigen::Index r = 0; r < F.rows(); ++r) {
            if (corners.empty() || (F(r, f) != corners.back() && F(r, f) != corners.front())) {
                corners.push_back(F(r, f));
            }
        }
        count.degenerate += Degenerate(O, corners, scale);
        const Eigen::Vector3f p0 = O.col(corners[0]), p1 = O.col(corners[1]), p2 = O.col(corners[2]);
        const Eigen::Vector3f n = (p1 - p0).cross(p2 - p0).normalized();
        for (std::size_t k = 0; k < corners.size(); ++k) {
            const std::uint32_t a = corners[k], b = corners[(k + 1) % corners.size()];
            ++uses[{std::min(a, b), std::max(a, b)}];
            normals[{std::min(a, b), std::max(a, b)}].push_back(n);
            count.shortestEdge = std::min(count.shortestEdge, (O.col(b) - O.col(a)).norm());
        }
    }
    for (const auto& [edge, n] : uses) {
        count.boundary += n == 1;
        count.nonManifold += n > 2;
        const auto& faces = normals[edge];
        count.folds += n == 2 && faces[0].dot(faces[1]) < -0.9f;
    }
    return count;
}

MatrixXf InputPositions(const Collapsed& c) {
    MatrixXf O(3, static_cast<Eigen::Index>(c.points.size()));
    for (std::size_t v = 0; v < c.points.size(); ++v) {
        O.col(static_cast<Eigen::Index>(v)) = c.points[v];
    }
    return O;
}

struct RepairCase {
    std::string name;
    std::function<Collapsed()> make;
    int posy;
    // Whether the input has a rim of its own, which the result keeps edge for edge; no gap the
    // repair leaves may stay open.
    bool rim;
};

class FaceExtraction : public testing::TestWithParam<RepairCase> {};

// Whatever the collapse hands over, a closed surface comes out closed, with manifold edges and
// without faces of no area.
TEST_P(FaceExtraction, ClosesEveryGapButTheInputsOwnBoundary) {
    const RepairCase& c = GetParam();
    const Collapsed input = c.make();
    MatrixXf O = InputPositions(input), N, Nf;
    MatrixXu F;
    const float scale = 0.25f;
    InstantMeshes::extract_faces(Graph(input), O, N, Nf, F, c.posy, scale, {}, true, false, InstantMeshes::BVH(), 0);
    ASSERT_GT(F.cols(), 250);
    const EdgeCount count = Count(F, O, scale);
    MatrixXu inputFaces(3, static_cast<Eigen::Index>(input.triangles.size()));
    for (std::size_t f = 0; f < input.triangles.size(); ++f) {
        inputFaces.col(static_cast<Eigen::Index>(f)) << input.triangles[f][0], input.triangles[f][1],
            input.triangles[f][2];
    }
    const int rim = c.rim ? Count(inputFaces, InputPositions(input), scale).boundary : 0;
    ASSERT_TRUE(!c.rim || rim > 0);
    EXPECT_EQ(count.boundary, rim);
    EXPECT_EQ(count.nonManifold, 0);
    EXPECT_EQ(count.folds, 0);
    EXPECT_EQ(count.degenerate, 0);
    // Vertices that stand for one lattice point are joined, and no smoothing hides them.
    EXPECT_GT(count.shortestEdge, 0.1f * scale);
}

INSTANTIATE_TEST_SUITE_P(Tables, FaceExtraction,
                         testing::Values(RepairCase{"ClosedSphere", Sphere, 3, false},
                                         RepairCase{"OpenDome", Dome, 3, true},
                                         RepairCase{"FinOnAnEdge", WithFin, 3, false},
                                         RepairCase{"TwoSpheresGluedAlongAnEdge", GluedSpheres, 3, false},
                                         RepairCase{"PleatedFace", Pleated, 3, false},
                                         RepairCase{"FoldedFace", Folded, 3, false},
                                         RepairCase{"FinOnAnEdgeAsQuads", WithFin, 4, false},
                                         RepairCase{"TwoSpheresGluedAsQuads", GluedSpheres, 4, false},
                                         RepairCase{"MirroredSpheresGlued", MirroredSpheresGlued, 3, false},
                                         RepairCase{"NeedlesAtALatticePoint", Needles, 3, false},
                                         RepairCase{"NeedlesAtALatticePointAsQuads", Needles, 4, false},
                                         RepairCase{"PiledLatticePoints", PiledLatticePoints, 3, false},
                                         RepairCase{"PiledLatticePointsAsQuads", PiledLatticePoints, 4, false},
                                         RepairCase{"FaceOnOnePoint", FaceOnOnePoint, 3, false}),
                         [](const auto& info) { return info.param.name; });

} // namespace
