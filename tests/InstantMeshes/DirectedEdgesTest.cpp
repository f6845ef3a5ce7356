#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "InstantMeshes/AdjacencyMatrix.h"
#include "InstantMeshes/DirectedEdges.h"
#include "InstantMeshes/MeshStats.h"
#include "Kor/Geometry/SphereFixture.h"

namespace {

using InstantMeshes::INVALID;
using InstantMeshes::MatrixXf;
using InstantMeshes::MatrixXu;
using InstantMeshes::VectorXb;
using InstantMeshes::VectorXu;

MatrixXu Faces(const std::vector<std::array<std::uint32_t, 3>>& faces) {
    MatrixXu F(3, static_cast<Eigen::Index>(faces.size()));
    for (std::size_t f = 0; f < faces.size(); ++f) {
        F.col(static_cast<Eigen::Index>(f)) << faces[f][0], faces[f][1], faces[f][2];
    }
    return F;
}

MatrixXf Square() {
    MatrixXf V(3, 5);
    V << 0, 1, 1, 0, 0.5f, 0, 0, 1, 1, 0.5f, 0, 0, 0, 0, 1;
    return V;
}

struct EdgeCase {
    std::string name;
    MatrixXu faces;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> opposite;  // directed edge pairs
    std::vector<bool> boundary;
    std::vector<bool> nonManifold;
};

class DirectedEdgeTable : public testing::TestWithParam<EdgeCase> {};

TEST_P(DirectedEdgeTable, PairsOnlyEdgesThatCanBeWalkedAcross) {
    const EdgeCase& c = GetParam();
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    InstantMeshes::build_dedge(c.faces, Square(), V2E, E2E, boundary, nonManifold);
    std::vector<std::uint32_t> expected(static_cast<std::size_t>(c.faces.size()), INVALID);
    for (const auto& [a, b] : c.opposite) {
        expected[a] = b;
        expected[b] = a;
    }
    EXPECT_EQ(std::vector<std::uint32_t>(E2E.data(), E2E.data() + E2E.size()), expected);
    EXPECT_EQ(std::vector<bool>(boundary.data(), boundary.data() + boundary.size()), c.boundary);
    EXPECT_EQ(std::vector<bool>(nonManifold.data(), nonManifold.data() + nonManifold.size()), c.nonManifold);
    // Every used vertex starts an edge of its own.
    for (Eigen::Index v = 0; v < V2E.size(); ++v) {
        if (V2E[v] != INVALID) {
            EXPECT_EQ(c.faces(V2E[v] % 3, V2E[v] / 3), v);
        }
    }
}

// The length of the directed edges that have no opposite edge.
double UnpairedLength(const MatrixXu& F, const MatrixXf& V, const VectorXu& E2E) {
    double length = 0.0;
    for (Eigen::Index e = 0; e < E2E.size(); ++e) {
        if (E2E[e] == INVALID) {
            length += (V.col(F((e + 1) % 3, e / 3)) - V.col(F(e % 3, e / 3))).norm();
        }
    }
    return length;
}

// Subdivision splits an edge for all the faces on it, however they share it: a midpoint left
// hanging on one of them would leave unpaired edges inside the surface. The tables it was given
// described the faces that are gone, so it empties them.
TEST_P(DirectedEdgeTable, SubdivisionSplitsEveryEdgeForAllItsFaces) {
    MatrixXu F = GetParam().faces;
    MatrixXf V = Square();
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    InstantMeshes::build_dedge(F, V, V2E, E2E, boundary, nonManifold);
    const double unpaired = UnpairedLength(F, V, E2E);
    InstantMeshes::subdivide(F, V, V2E, E2E, boundary, nonManifold, 0.2f, true);
    if (F.cols() > 0) {
        EXPECT_GT(F.cols(), GetParam().faces.cols() * 8);
    }
    EXPECT_LE(InstantMeshes::compute_mesh_stats(F, V).mMaximumEdgeLength, 0.2 + 1e-6);
    EXPECT_EQ(V2E.size() + E2E.size() + boundary.size() + nonManifold.size(), 0);
    InstantMeshes::build_dedge(F, V, V2E, E2E, boundary, nonManifold);
    EXPECT_NEAR(UnpairedLength(F, V, E2E), unpaired, 1e-4);
}

// The neighbours of every vertex are those it shares a face edge with, whether the opposite-edge
// table handed in is right, missing or wrong: the table may only save work.
TEST_P(DirectedEdgeTable, AdjacencyListsEveryEdgeBothWays) {
    const MatrixXu& F = GetParam().faces;
    const MatrixXf V = Square();
    std::vector<std::set<std::uint32_t>> expected(static_cast<std::size_t>(V.cols()));
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        for (int k = 0; k < 3; ++k) {
            expected[F(k, f)].insert(F((k + 1) % 3, f));
            expected[F((k + 1) % 3, f)].insert(F(k, f));
        }
    }
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    InstantMeshes::build_dedge(F, V, V2E, E2E, boundary, nonManifold);
    VectorXu shifted(E2E.size());
    for (Eigen::Index e = 0; e < E2E.size(); ++e) {
        shifted[e] = static_cast<std::uint32_t>((e + 1) % E2E.size());
    }
    for (const VectorXu& opposite : {E2E, VectorXu(), shifted}) {
        const InstantMeshes::AdjacencyMatrix adjacency(F, V2E, opposite, nonManifold);
        ASSERT_EQ(adjacency.size(), expected.size());
        for (std::size_t v = 0; v < expected.size(); ++v) {
            std::vector<std::uint32_t> ids;
            for (const InstantMeshes::Link& link : adjacency[v]) {
                ids.push_back(link.id);
            }
            EXPECT_EQ(ids, std::vector<std::uint32_t>(expected[v].begin(), expected[v].end()))
                << "vertex " << v << " with " << opposite.size() << " opposite edges";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DirectedEdgeTable,
    testing::Values(
        // Edge 1 of face 0 runs 1 -> 2, edge 2 of face 1 runs 2 -> 0... the shared edge is 0-2.
        EdgeCase{"TwoTriangles",
                 Faces({{0, 1, 2}, {0, 2, 3}}),
                 {{2, 3}},
                 {true, true, true, true, false},
                 {false, false, false, false, false}},
        EdgeCase{"ThreeFacesOnOneEdge",
                 Faces({{0, 1, 2}, {0, 2, 3}, {2, 0, 4}}),
                 {},
                 {true, true, true, true, true},
                 {true, false, true, false, false}},
        // Opposite windings on the shared edge: nothing to walk across.
        EdgeCase{"FlippedNeighbour",
                 Faces({{0, 1, 2}, {2, 0, 3}}),
                 {},
                 {true, true, true, true, false},
                 {true, false, true, false, false}},
        EdgeCase{"ClosedTetrahedron",
                 Faces({{0, 2, 1}, {0, 1, 4}, {1, 2, 4}, {2, 0, 4}}),
                 {{0, 9}, {1, 6}, {2, 3}, {4, 8}, {5, 10}, {7, 11}},
                 {false, false, false, false, false},
                 {false, false, false, false, false}},
        EdgeCase{
            "Empty", MatrixXu(3, 0), {}, {false, false, false, false, false}, {false, false, false, false, false}}),
    [](const auto& info) { return info.param.name; });

TEST(DirectedEdges, RefusesCornersOutsideTheVertices) {
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    EXPECT_THROW(InstantMeshes::build_dedge(Faces({{0, 1, 5}}), Square(), V2E, E2E, boundary, nonManifold),
                 std::invalid_argument);
    MatrixXu F = Faces({{0, 1, 5}});
    MatrixXf V = Square();
    EXPECT_THROW(InstantMeshes::subdivide(F, V, V2E, E2E, boundary, nonManifold, 0.1f), std::invalid_argument);
    EXPECT_THROW(InstantMeshes::compute_mesh_stats(F, V), std::invalid_argument);
}

// Subdivision must leave no edge longer than asked, keep the surface and leave no midpoint hanging
// on an edge the neighbour did not split: on a closed mesh every edge keeps exactly two faces of
// opposite direction.
TEST(DirectedEdges, SubdivisionKeepsTheSurfaceClosed) {
    const Kor::Geometry::Mesh sphere = Kor::Testing::SphereMesh(6, 10);
    MatrixXu F(3, static_cast<Eigen::Index>(sphere.triangles_.size()));
    MatrixXf V(3, static_cast<Eigen::Index>(sphere.vertices_.size()));
    for (std::size_t t = 0; t < sphere.triangles_.size(); ++t) {
        F.col(static_cast<Eigen::Index>(t)) = sphere.triangles_[t].cast<std::uint32_t>();
    }
    for (std::size_t v = 0; v < sphere.vertices_.size(); ++v) {
        V.col(static_cast<Eigen::Index>(v)) = sphere.vertices_[v].cast<float>();
    }
    const double area = InstantMeshes::compute_mesh_stats(F, V).mSurfaceArea;
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    InstantMeshes::build_dedge(F, V, V2E, E2E, boundary, nonManifold);
    int reports = 0;
    InstantMeshes::subdivide(F, V, V2E, E2E, boundary, nonManifold, 0.1f, true,
                             [&](const std::string&, float) { ++reports; });
    EXPECT_GT(reports, 0);
    InstantMeshes::build_dedge(F, V, V2E, E2E, boundary, nonManifold);
    const InstantMeshes::MeshStats after = InstantMeshes::compute_mesh_stats(F, V);
    EXPECT_LE(after.mMaximumEdgeLength, 0.1 + 1e-6);
    EXPECT_NEAR(after.mSurfaceArea, area, area * 1e-5);
    EXPECT_GT(F.cols(), static_cast<Eigen::Index>(sphere.triangles_.size()) * 8);
    for (Eigen::Index e = 0; e < E2E.size(); ++e) {
        ASSERT_NE(E2E[e], INVALID) << "edge " << e;
    }
    EXPECT_FALSE(boundary.any());
    EXPECT_FALSE(nonManifold.any());
}

// A face listed again, in the same or the other winding, is cut exactly as the first time: its
// pieces are the same, turned with it, so that the copies still lie on each other.
TEST(DirectedEdges, SubdivisionCutsRepeatedFacesAlike) {
    MatrixXu F = Faces({{0, 1, 4}, {1, 4, 0}, {4, 1, 0}});
    MatrixXf V = Square();
    VectorXu V2E, E2E;
    VectorXb boundary, nonManifold;
    InstantMeshes::subdivide(F, V, V2E, E2E, boundary, nonManifold, 0.15f, true);
    ASSERT_EQ(F.cols() % 3, 0);
    // Each face's pieces follow each other in the input's order of the faces.
    const Eigen::Index each = F.cols() / 3;
    std::vector<std::vector<std::array<std::uint32_t, 3>>> pieces(3);
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        std::array<std::uint32_t, 3> piece{F(0, f), F(1, f), F(2, f)};
        if (f / each == 2) {
            std::swap(piece[1], piece[2]);
        }
        // The corners from the smallest, keeping the winding.
        std::rotate(piece.begin(), std::min_element(piece.begin(), piece.end()), piece.end());
        pieces[static_cast<std::size_t>(f / each)].push_back(piece);
    }
    for (auto& list : pieces) {
        std::sort(list.begin(), list.end());
    }
    EXPECT_GT(pieces[0].size(), 4u);
    EXPECT_EQ(pieces[1], pieces[0]);
    EXPECT_EQ(pieces[2], pieces[0]);
}

} // namespace
