/*
 * Remeshes a cube with crease detection and smoothing rounds, then measures the result in two
 * directions: how far its vertices lie from the cube's surface, and how far the cube's edges lie
 * from the remeshed surface. Both are needed: a chamfer from (1, 0.9) to (0.9, 1) has its vertices
 * exactly on the sides, yet passes the edge at (1, 1) at a distance of about 0.07. The limits
 * scale with the edge length expected for the requested face count.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Geometry::FieldAligned::Parameters;

// The cube [-1, 1]^3, each side a grid of n x n squares cut into two triangles.
Kor::Geometry::Mesh Cube(int n) {
    Kor::Geometry::Mesh mesh;
    for (int axis = 0; axis < 3; ++axis) {
        for (const double side : {-1.0, 1.0}) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            const auto first = static_cast<int>(mesh.vertices_.size());
            for (int j = 0; j <= n; ++j) {
                for (int i = 0; i <= n; ++i) {
                    Eigen::Vector3d p;
                    p[axis] = side;
                    p[u] = -1.0 + 2.0 * i / n;
                    p[v] = -1.0 + 2.0 * j / n;
                    mesh.vertices_.push_back(p);
                }
            }
            const auto at = [&](int i, int j) { return first + j * (n + 1) + i; };
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) {
                    // Outward: (u, v, axis) is right-handed, so the +side runs counter-clockwise.
                    if (side > 0) {
                        mesh.triangles_.emplace_back(at(i, j), at(i + 1, j), at(i + 1, j + 1));
                        mesh.triangles_.emplace_back(at(i, j), at(i + 1, j + 1), at(i, j + 1));
                    } else {
                        mesh.triangles_.emplace_back(at(i, j), at(i + 1, j + 1), at(i + 1, j));
                        mesh.triangles_.emplace_back(at(i, j), at(i, j + 1), at(i + 1, j + 1));
                    }
                }
            }
        }
    }
    // Each side brought its own (n + 1)^2 vertices, so neighbouring sides are still separate
    // sheets. Points on a shared edge have equal coordinates, and merging them joins the sides:
    // for n = 12, 6 * 169 = 1014 vertices become 866.
    mesh.RemoveDuplicatedVertices();
    return mesh;
}

// Distance to the cube's surface, never negative, from inside or outside. For (1.1, 0.5, 0) q is
// (0.1, -0.5, -1), which gives 0.1; for (0.9, 0, 0) the largest entry of q is -0.1, so the nearest
// side is 0.1 away.
double FromCube(const Eigen::Vector3d& p) {
    const Eigen::Vector3d q = p.cwiseAbs() - Eigen::Vector3d::Ones();
    const double outside = q.cwiseMax(0.0).norm();
    return outside > 0 ? outside : -q.maxCoeff();
}

Eigen::Vector3d Position(const AnyMesh& mesh, std::uint32_t v) {
    return {mesh.positions[v][0], mesh.positions[v][1], mesh.positions[v][2]};
}

// Distance from p to the nearest point of a triangle.
double FromTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                    const Eigen::Vector3d& c) {
    const Eigen::Vector3d n = (b - a).cross(c - a);
    // A triangle without area has no plane to project onto and would cause a division by zero, so
    // it goes straight to the distance from its edges.
    if (n.squaredNorm() > 0) {
        const Eigen::Vector3d q = p - n * n.dot(p - a) / n.squaredNorm();
        const bool inside =
            (b - a).cross(q - a).dot(n) >= 0 && (c - b).cross(q - b).dot(n) >= 0 && (a - c).cross(q - c).dot(n) >= 0;
        if (inside) {
            return (p - q).norm();
        }
    }
    double nearest = INFINITY;
    for (const auto& [s, e] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
        // For an edge of zero length the small floor makes t 0, which leaves the distance to its
        // start point.
        const double t = std::clamp((p - s).dot(e - s) / std::max((e - s).squaredNorm(), 1e-30), 0.0, 1.0);
        nearest = std::min(nearest, (p - (s + t * (e - s))).norm());
    }
    return nearest;
}

// The farthest any point of the cube's 12 edges lies from the remeshed surface.
double EdgesFromSurface(const AnyMesh& mesh) {
    std::vector<std::array<std::uint32_t, 3>> triangles(mesh.triangles.begin(), mesh.triangles.end());
    for (const auto& q : mesh.quads) {
        triangles.push_back({q[0], q[1], q[2]});
        triangles.push_back({q[0], q[2], q[3]});
    }
    double farthest = 0;
    for (int axis = 0; axis < 3; ++axis) {
        for (const double su : {-1.0, 1.0}) {
            for (const double sv : {-1.0, 1.0}) {
                for (int k = 1; k < 20; ++k) {
                    Eigen::Vector3d p;
                    p[axis] = -1.0 + 2.0 * k / 20;
                    p[(axis + 1) % 3] = su;
                    p[(axis + 2) % 3] = sv;
                    double nearest = INFINITY;
                    for (const auto& t : triangles) {
                        nearest = std::min(
                            nearest, FromTriangle(p, Position(mesh, t[0]), Position(mesh, t[1]), Position(mesh, t[2])));
                    }
                    farthest = std::max(farthest, nearest);
                }
            }
        }
    }
    return farthest;
}

struct Case {
    std::string name;
    int rosy, posy;
    bool pureQuad;
    // Whether the crease vertices trace the cube's edges closely enough that no edge is cut off.
    bool sharpEdges;
};

class CreaseSmoothing : public testing::TestWithParam<Case> {};

// Smoothing rounds leave every vertex of the remeshed cube on its sides, and with creases marked the
// crease vertices go onto the cube's edges, which stay sharp.
TEST_P(CreaseSmoothing, StaysOnTheCubesSidesAndEdges) {
    const Case& c = GetParam();
    Parameters p;
    p.rosy = c.rosy;
    p.posy = c.posy;
    p.faceCount = 1500;
    // The cube's sides meet at 90 degrees and the triangles within a side at 0, so 30 separates
    // the cube's edges from the grid lines.
    p.creaseAngleThreshold = 30.0f;
    p.pureQuad = c.pureQuad;
    p.smoothIterations = 4;
    const AnyMesh result = Kor::Geometry::FieldAligned::Remesh(Cube(12), p, {});
    double fromSides = 0;
    for (std::uint32_t v = 0; v < result.positions.size(); ++v) {
        fromSides = std::max(fromSides, std::abs(FromCube(Position(result, v))));
    }
    // The cube has an area of 24, so 1500 faces get 0.016 each. A square of that area has a side
    // of 0.126; an equilateral triangle, with area sqrt(3) / 4 * side^2, has one of 0.192.
    const double edge = std::sqrt(24.0 / 1500 * (c.posy == 3 ? 4 / std::sqrt(3.0) : 1.0));
    RecordProperty("fromSides", std::to_string(fromSides));
    RecordProperty("edgesFromSurface", std::to_string(EdgesFromSurface(result)));
    EXPECT_LT(fromSides, 0.05 * edge);
    if (c.sharpEdges) {
        EXPECT_LT(EdgesFromSurface(result), 0.1 * edge);
    }
}

// Only the triangle case is held to sharp edges; the other two just record the distance. gtest
// builds the test names from these names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Flows, CreaseSmoothing,
                         testing::Values(Case{"Triangles", 6, 3, false, true}, Case{"QuadDominant", 2, 4, false, false},
                                         Case{"Quads", 2, 4, true, false}),
                         [](const auto& info) { return info.param.name; });

} // namespace
