#include "InstantMeshes/DirectedEdges.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Progress.h"
#include "Refine.h"

namespace InstantMeshes {

void check_indices(const MatrixXu& F, Eigen::Index vertexCount) {
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        if (F.data()[i] >= static_cast<std::uint64_t>(vertexCount)) {
            throw std::invalid_argument("Face corner " + std::to_string(F.data()[i]) + " refers to no vertex; there are " +
                                        std::to_string(vertexCount) + ".");
        }
    }
}

void build_dedge(const MatrixXu& F, const MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary,
                 VectorXb& nonManifold, bool, const ProgressCallback& progress) {
    report(progress, "Building directed edges", 0.0f);
    if (F.size() > 0 && F.rows() != 3) {
        throw std::invalid_argument("Directed edges need a triangle mesh.");
    }
    check_indices(F, V.cols());
    const auto vertexCount = V.cols();
    const auto edgeCount = static_cast<std::uint32_t>(F.size());
    V2E.setConstant(vertexCount, INVALID);
    E2E.setConstant(edgeCount, INVALID);
    boundary.setConstant(vertexCount, false);
    nonManifold.setConstant(vertexCount, false);

    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> users;
    users.reserve(edgeCount);
    for (std::uint32_t e = 0; e < edgeCount; ++e) {
        const std::uint32_t a = F(e % 3, e / 3), b = F((e + 1) % 3, e / 3);
        users[edge_key(a, b)].push_back(e);
        if (V2E[a] == INVALID) {
            V2E[a] = e;
        }
    }
    for (const auto& [key, edges] : users) {
        const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
        if (edges.size() == 1) {
            boundary[a] = boundary[b] = true;
        } else if (edges.size() > 2) {
            nonManifold[a] = nonManifold[b] = true;
        } else {
            const std::uint32_t e0 = edges[0], e1 = edges[1];
            // Two faces of opposite winding on one edge cannot be walked around consistently.
            if (F(e0 % 3, e0 / 3) == F(e1 % 3, e1 / 3)) {
                nonManifold[a] = nonManifold[b] = true;
            } else {
                E2E[e0] = e1;
                E2E[e1] = e0;
            }
        }
    }
    // A boundary vertex starts its walk on the boundary, so that one turn visits all its faces.
    for (std::uint32_t e = 0; e < edgeCount; ++e) {
        const std::uint32_t a = F(e % 3, e / 3);
        if (boundary[a] && E2E[dedge_prev_3(e)] == INVALID) {
            V2E[a] = e;
        }
    }
    report(progress, "Building directed edges", 1.0f);
}

void subdivide(MatrixXu& F, MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary, VectorXb& nonManifold,
               float maxLength, bool, const ProgressCallback& progress) {
    report(progress, "Subdividing mesh", 0.0f);
    if (F.size() > 0 && F.rows() != 3) {
        throw std::invalid_argument("Subdivision needs a triangle mesh.");
    }
    check_indices(F, V.cols());
    if (!(maxLength > 0.0f)) {
        throw std::invalid_argument("Subdivision needs a positive edge length.");
    }
    const float maxSquared = maxLength * maxLength;
    std::vector<std::array<std::uint32_t, 3>> faces(static_cast<std::size_t>(F.cols()));
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        faces[static_cast<std::size_t>(f)] = {F(0, f), F(1, f), F(2, f)};
    }
    std::vector<Eigen::Vector3f> points(static_cast<std::size_t>(V.cols()));
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        points[static_cast<std::size_t>(v)] = V.col(v).head<3>();
    }
    // Longest-edge bisection: a face splits at its longest edge, and the midpoint is shared with
    // the neighbour across it, which splits there in the same round; rounds repeat until every edge
    // is short enough.
    std::unordered_map<std::uint64_t, std::uint32_t> midpoints;
    bool changed = true;
    while (changed) {
        changed = false;
        midpoints.clear();
        const auto squared = [&](std::uint32_t a, std::uint32_t b) { return (points[a] - points[b]).squaredNorm(); };
        for (const auto& face : faces) {
            int longest = 0;
            float length = -1.0f;
            for (int k = 0; k < 3; ++k) {
                const float l = squared(face[k], face[(k + 1) % 3]);
                if (l > length) {
                    length = l;
                    longest = k;
                }
            }
            if (length > maxSquared) {
                const std::uint64_t key = edge_key(face[longest], face[(longest + 1) % 3]);
                if (midpoints.emplace(key, static_cast<std::uint32_t>(points.size())).second) {
                    points.push_back(0.5f * (points[face[longest]] + points[face[(longest + 1) % 3]]));
                }
            }
        }
        std::vector<std::array<std::uint32_t, 3>> next;
        next.reserve(faces.size() * 2);
        for (const auto& face : faces) {
            std::array<std::uint32_t, 3> mid{INVALID, INVALID, INVALID};
            int marked = 0;
            for (int k = 0; k < 3; ++k) {
                const auto found = midpoints.find(edge_key(face[k], face[(k + 1) % 3]));
                if (found != midpoints.end()) {
                    mid[k] = found->second;
                    ++marked;
                }
            }
            // Every marked edge of a face is split in the same round as on its neighbour, so no
            // midpoint is left hanging on an unsplit edge.
            changed = changed || marked > 0;
            split_face(face, mid, marked, next);
        }
        faces.swap(next);
        report(progress, "Subdividing mesh", 0.5f);
    }
    F.resize(3, static_cast<Eigen::Index>(faces.size()));
    for (std::size_t f = 0; f < faces.size(); ++f) {
        F.col(static_cast<Eigen::Index>(f)) << faces[f][0], faces[f][1], faces[f][2];
    }
    const Eigen::Index rows = std::max<Eigen::Index>(V.rows(), 3);
    MatrixXf grown = MatrixXf::Zero(rows, static_cast<Eigen::Index>(points.size()));
    grown.leftCols(V.cols()) = V;
    for (std::size_t v = static_cast<std::size_t>(V.cols()); v < points.size(); ++v) {
        grown.col(static_cast<Eigen::Index>(v)).head<3>() = points[v];
    }
    V = std::move(grown);
    build_dedge(F, V, V2E, E2E, boundary, nonManifold, true);
    report(progress, "Subdividing mesh", 1.0f);
}

} // namespace InstantMeshes
