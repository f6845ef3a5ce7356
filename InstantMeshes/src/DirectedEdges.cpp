#include "InstantMeshes/DirectedEdges.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "EdgeGroups.h"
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

namespace {

constexpr std::size_t kGrain = 4096;

// The tables of build_dedge from the faces' edge groups.
void StoreTables(const std::uint32_t* corners, std::size_t faceCount, std::size_t vertexCount, const EdgeGroups& groups,
                 VectorXu& V2E, VectorXu& E2E, VectorXb& boundary, VectorXb& nonManifold) {
    const auto edgeCount = static_cast<std::uint32_t>(3 * faceCount);
    V2E.setConstant(static_cast<Eigen::Index>(vertexCount), INVALID);
    E2E.setConstant(edgeCount, INVALID);
    boundary.setConstant(static_cast<Eigen::Index>(vertexCount), false);
    nonManifold.setConstant(static_cast<Eigen::Index>(vertexCount), false);
    enum Kind : std::uint8_t { Paired, Boundary, NonManifold };
    std::vector<std::uint8_t> kinds(groups.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size(), kGrain), [&](const auto& range) {
        for (std::size_t g = range.begin(); g != range.end(); ++g) {
            const std::uint32_t* edges = groups.edges.data() + groups.offsets[g];
            const std::uint32_t count = groups.offsets[g + 1] - groups.offsets[g];
            if (count == 1) {
                kinds[g] = Boundary;
            } else if (count > 2 || corners[edges[0]] == corners[edges[1]]) {
                // Two faces of opposite winding on one edge cannot be walked around consistently.
                kinds[g] = NonManifold;
            } else {
                kinds[g] = Paired;
                E2E[edges[0]] = edges[1];
                E2E[edges[1]] = edges[0];
            }
        }
    });
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (kinds[g] != Paired) {
            const std::uint32_t e = groups.edges[groups.offsets[g]];
            VectorXb& flags = kinds[g] == Boundary ? boundary : nonManifold;
            flags[corners[e]] = flags[corners[dedge_next_3(e)]] = true;
        }
    }
    for (std::uint32_t e = edgeCount; e-- > 0;) {
        V2E[corners[e]] = e;
    }
    // A boundary vertex starts its walk on the boundary, so that one turn visits all its faces.
    for (std::uint32_t e = 0; e < edgeCount; ++e) {
        const std::uint32_t a = corners[e];
        if (boundary[a] && E2E[dedge_prev_3(e)] == INVALID) {
            V2E[a] = e;
        }
    }
}

// Index of the longest edge of a face (the first of equal ones), or -1 when none is longer than
// the limit.
int LongestEdge(const std::uint32_t* face, const std::vector<Eigen::Vector3f>& points, float maxSquared) {
    int longest = 0;
    float length = -1.0f;
    for (int k = 0; k < 3; ++k) {
        const float l = (points[face[k]] - points[face[(k + 1) % 3]]).squaredNorm();
        if (l > length) {
            length = l;
            longest = k;
        }
    }
    return length > maxSquared ? longest : -1;
}

} // namespace

void build_dedge(const MatrixXu& F, const MatrixXf& V, VectorXu& V2E, VectorXu& E2E, VectorXb& boundary,
                 VectorXb& nonManifold, bool, const ProgressCallback& progress) {
    report(progress, "Building directed edges", 0.0f);
    if (F.size() > 0 && F.rows() != 3) {
        throw std::invalid_argument("Directed edges need a triangle mesh.");
    }
    check_indices(F, V.cols());
    const auto faceCount = static_cast<std::size_t>(F.cols()), vertexCount = static_cast<std::size_t>(V.cols());
    const EdgeGroups groups = group_edges(F.data(), faceCount, vertexCount);
    StoreTables(F.data(), faceCount, vertexCount, groups, V2E, E2E, boundary, nonManifold);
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
    using Face = std::array<std::uint32_t, 3>;
    std::vector<Face> faces(static_cast<std::size_t>(F.cols()));
    std::copy_n(F.data(), F.size(), faces.empty() ? nullptr : faces[0].data());
    std::vector<Eigen::Vector3f> points(static_cast<std::size_t>(V.cols()));
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        points[static_cast<std::size_t>(v)] = V.col(v).head<3>();
    }
    // Longest-edge bisection: a face splits at its longest edge, and the midpoint is shared with
    // the neighbours across it, which split there in the same round; rounds repeat until every edge
    // is short enough. The edges of a round are found by sorting, and every step writes to places
    // of its own, so the result does not depend on the number of threads.
    std::vector<Face> next;
    std::vector<std::int8_t> longest;
    std::vector<std::uint32_t> firstFace, midpoint, children;
    for (;;) {
        const std::uint32_t* corners = faces.empty() ? nullptr : faces[0].data();
        const EdgeGroups groups = group_edges(corners, faces.size(), points.size());
        longest.resize(faces.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                longest[f] = static_cast<std::int8_t>(LongestEdge(faces[f].data(), points, maxSquared));
            }
        });
        // An edge splits when it is the longest of any of its faces. Its midpoint is numbered in the
        // order of the first face that splits it, as a walk over the faces in order would.
        firstFace.assign(groups.size(), INVALID);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size(), kGrain), [&](const auto& range) {
            for (std::size_t g = range.begin(); g != range.end(); ++g) {
                for (std::uint32_t i = groups.offsets[g]; i < groups.offsets[g + 1]; ++i) {
                    const std::uint32_t e = groups.edges[i];
                    if (longest[e / 3] == static_cast<std::int8_t>(e % 3)) {
                        firstFace[g] = e / 3;
                        break;
                    }
                }
            }
        });
        midpoint.assign(faces.size() + 1, 0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                midpoint[f] = longest[f] >= 0 && firstFace[groups.groupOf[3 * f + longest[f]]] == f;
            }
        });
        const auto first = static_cast<std::uint32_t>(points.size());
        const std::uint32_t added = exclusive_scan(midpoint);
        if (added == 0) {
            // The groups of this last round are those of the final faces.
            F.resize(3, static_cast<Eigen::Index>(faces.size()));
            std::copy_n(corners, F.size(), F.data());
            StoreTables(F.data(), faces.size(), points.size(), groups, V2E, E2E, boundary, nonManifold);
            break;
        }
        points.resize(points.size() + added);
        const auto midpointOf = [&](std::size_t e) {
            const std::uint32_t f = firstFace[groups.groupOf[e]];
            return f == INVALID ? INVALID : first + midpoint[f];
        };
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                if (midpoint[f + 1] != midpoint[f]) {
                    const std::uint32_t a = faces[f][longest[f]], b = faces[f][(longest[f] + 1) % 3];
                    points[first + midpoint[f]] = 0.5f * (points[a] + points[b]);
                }
            }
        });
        children.resize(faces.size() + 1);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                std::uint32_t marked = 0;
                for (std::size_t k = 0; k < 3; ++k) {
                    marked += midpointOf(3 * f + k) != INVALID;
                }
                children[f] = marked + 1;
            }
        });
        children.back() = 0;
        next.resize(exclusive_scan(children));
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            std::vector<Face> split;
            split.reserve(4);
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                const Face mid{midpointOf(3 * f), midpointOf(3 * f + 1), midpointOf(3 * f + 2)};
                split.clear();
                split_face(faces[f], mid, static_cast<int>(children[f + 1] - children[f]) - 1, split);
                std::copy(split.begin(), split.end(), next.begin() + children[f]);
            }
        });
        faces.swap(next);
        report(progress, "Subdividing mesh", 0.5f);
    }
    const Eigen::Index rows = std::max<Eigen::Index>(V.rows(), 3);
    MatrixXf grown = MatrixXf::Zero(rows, static_cast<Eigen::Index>(points.size()));
    grown.leftCols(V.cols()) = V;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(static_cast<std::size_t>(V.cols()), points.size(), kGrain),
                      [&](const auto& range) {
                          for (std::size_t v = range.begin(); v != range.end(); ++v) {
                              grown.col(static_cast<Eigen::Index>(v)).head<3>() = points[v];
                          }
                      });
    V = std::move(grown);
    report(progress, "Subdividing mesh", 1.0f);
}

} // namespace InstantMeshes
