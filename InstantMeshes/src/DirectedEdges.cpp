#include "InstantMeshes/DirectedEdges.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "Buffer.h"
#include "EdgeGroups.h"
#include "Progress.h"
#include "Refine.h"

namespace InstantMeshes {

namespace {

constexpr std::size_t kGrain = 4096;

// Lowers (or raises) a value that several threads may change at once to `value` when that is
// smaller (larger): the result is the least (greatest) of all offered, whatever their order.
void StoreMin(std::uint32_t& target, std::uint32_t value) {
    std::uint32_t current = __atomic_load_n(&target, __ATOMIC_RELAXED);
    while (value < current &&
           !__atomic_compare_exchange_n(&target, &current, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
}

void StoreMax(std::uint32_t& target, std::uint32_t value) {
    std::uint32_t current = __atomic_load_n(&target, __ATOMIC_RELAXED);
    while ((current == INVALID || value > current) &&
           !__atomic_compare_exchange_n(&target, &current, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
}

} // namespace

void check_indices(const MatrixXu& F, Eigen::Index vertexCount) {
    // The first corner out of range is named, whatever the threads.
    const auto size = static_cast<std::size_t>(F.size());
    const std::size_t first = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, size, 1 << 16), size,
        [&](const tbb::blocked_range<std::size_t>& range, std::size_t found) {
            for (std::size_t i = range.begin(); i < range.end() && i < found; ++i) {
                if (F.data()[i] >= static_cast<std::uint64_t>(vertexCount)) {
                    return i;
                }
            }
            return found;
        },
        [](std::size_t a, std::size_t b) { return std::min(a, b); });
    if (first < size) {
        throw std::invalid_argument("Face corner " + std::to_string(F.data()[first]) +
                                    " refers to no vertex; there are " + std::to_string(vertexCount) + ".");
    }
}

namespace {

// The tables of build_dedge from the faces' edge groups.
void StoreTables(const std::uint32_t* corners, std::size_t faceCount, std::size_t vertexCount, const EdgeGroups& groups,
                 VectorXu& V2E, VectorXu& E2E, VectorXb& boundary, VectorXb& nonManifold) {
    const auto edgeCount = static_cast<std::uint32_t>(3 * faceCount);
    resize_fresh(V2E, static_cast<Eigen::Index>(vertexCount));
    V2E.setConstant(INVALID);
    // Every edge is in one group, which sets it below.
    resize_fresh(E2E, static_cast<Eigen::Index>(edgeCount));
    resize_fresh(boundary, static_cast<Eigen::Index>(vertexCount));
    boundary.setConstant(false);
    resize_fresh(nonManifold, static_cast<Eigen::Index>(vertexCount));
    nonManifold.setConstant(false);
    enum Kind : std::uint8_t { Paired, Boundary, NonManifold };
    Buffer<std::uint8_t> kinds(groups.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size(), kGrain), [&](const auto& range) {
        for (std::size_t g = range.begin(); g != range.end(); ++g) {
            const std::uint32_t* edges = groups.edges.data() + groups.offsets[g];
            const std::uint32_t count = groups.offsets[g + 1] - groups.offsets[g];
            if (count == 2 && corners[edges[0]] != corners[edges[1]]) {
                kinds[g] = Paired;
                E2E[edges[0]] = edges[1];
                E2E[edges[1]] = edges[0];
                continue;
            }
            // Two faces of opposite winding on one edge cannot be walked around consistently.
            kinds[g] = count == 1 ? Boundary : NonManifold;
            for (std::uint32_t i = 0; i < count; ++i) {
                E2E[edges[i]] = INVALID;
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
    // Every vertex starts at its first edge; a boundary vertex at its last edge that follows a
    // boundary edge, when it has one, so that one turn visits all its faces.
    Buffer<std::uint32_t> boundaryStart(vertexCount, INVALID);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, edgeCount, kGrain), [&](const auto& range) {
        for (std::uint32_t e = range.begin(); e != range.end(); ++e) {
            const std::uint32_t a = corners[e];
            StoreMin(V2E[a], e);
            if (boundary[a] && E2E[dedge_prev_3(e)] == INVALID) {
                StoreMax(boundaryStart[a], e);
            }
        }
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, kGrain), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            if (boundaryStart[v] != INVALID) {
                V2E[static_cast<Eigen::Index>(v)] = boundaryStart[v];
            }
        }
    });
}

// The edges one round of subdivision splits, by their pair of vertices, each with the first face
// that splits it: an open-addressing table filled by all threads at once. The smallest face wins
// whatever the order of the insertions, so the table depends on the faces only.
class SplitEdges {
public:
    // Empties the table for up to `count` edges between vertices below `vertexCount`.
    void reset(std::size_t count, std::size_t vertexCount) {
        std::size_t slots = 16;
        mShift = 60;
        while (slots < 2 * count) {
            slots *= 2;
            --mShift;
        }
        // Kept from round to round while large enough (the rounds split ever fewer edges); set in
        // parallel below.
        if (slots > mCapacity) {
            mKeys.reset(new std::atomic<std::uint64_t>[slots]);
            mFaces.reset(new std::atomic<std::uint32_t>[slots]);
            mCapacity = slots;
        }
        mMask = slots - 1;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots, kGrain), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                mKeys[i].store(kEmpty, std::memory_order_relaxed);
                mFaces[i].store(INVALID, std::memory_order_relaxed);
            }
        });
        if (vertexCount > mEndsCapacity) {
            mEnds.reset(new std::atomic<bool>[vertexCount]);
            mEndsCapacity = vertexCount;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, vertexCount, kGrain), [&](const auto& range) {
            for (std::size_t v = range.begin(); v != range.end(); ++v) {
                mEnds[v].store(false, std::memory_order_relaxed);
            }
        });
    }

    void add(std::uint64_t key, std::uint32_t face) {
        mEnds[key >> 32].store(true, std::memory_order_relaxed);
        mEnds[key & 0xffffffffu].store(true, std::memory_order_relaxed);
        for (std::size_t i = Home(key);; i = (i + 1) & mMask) {
            std::uint64_t found = kEmpty;
            if (mKeys[i].compare_exchange_strong(found, key, std::memory_order_relaxed) || found == key) {
                std::uint32_t current = mFaces[i].load(std::memory_order_relaxed);
                while (face < current && !mFaces[i].compare_exchange_weak(current, face, std::memory_order_relaxed)) {}
                return;
            }
        }
    }

    // The first face that splits the edge, or INVALID when none does. Only once all adds are done.
    std::uint32_t firstFace(std::uint64_t key) const {
        // Most edges of the last rounds touch no split edge: a look at their ends avoids the probe.
        if (!mEnds[key >> 32].load(std::memory_order_relaxed) ||
            !mEnds[key & 0xffffffffu].load(std::memory_order_relaxed)) {
            return INVALID;
        }
        for (std::size_t i = Home(key);; i = (i + 1) & mMask) {
            const std::uint64_t found = mKeys[i].load(std::memory_order_relaxed);
            if (found == key) {
                return mFaces[i].load(std::memory_order_relaxed);
            }
            if (found == kEmpty) {
                return INVALID;
            }
        }
    }

private:
    // No edge joins two vertices numbered INVALID.
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    std::size_t Home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> mShift) & mMask;
    }

    std::unique_ptr<std::atomic<std::uint64_t>[]> mKeys;
    std::unique_ptr<std::atomic<std::uint32_t>[]> mFaces;
    // Whether a vertex ends a split edge.
    std::unique_ptr<std::atomic<bool>[]> mEnds;
    std::size_t mMask = 0, mCapacity = 0, mEndsCapacity = 0;
    int mShift = 60;
};

// Index of the longest edge of a face (the first of equal ones), or -1 when none is longer than
// the limit.
int LongestEdge(const std::uint32_t* face, const Buffer<Eigen::Vector3f>& points, float maxSquared) {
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
    Buffer<Face> faces(static_cast<std::size_t>(F.cols()));
    std::copy_n(F.data(), F.size(), faces.empty() ? nullptr : faces[0].data());
    Buffer<Eigen::Vector3f> points(static_cast<std::size_t>(V.cols()));
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        points[static_cast<std::size_t>(v)] = V.col(v).head<3>();
    }
    // Longest-edge bisection: a face splits at its longest edge, and the midpoint is shared with
    // the neighbours across it, which split there in the same round; rounds repeat until every edge
    // is short enough. Every step writes to places of its own or keeps the smallest of the values
    // offered, so the result does not depend on the number of threads. The last rounds split only
    // a few edges of a large mesh: a round therefore looks up only the edges it splits, and the
    // edges are grouped once, for the final faces. Every round's arrays are written in full before
    // they are read, and their memory is kept from round to round.
    Buffer<Face> next;
    // A face's longest edge is found when the face is made; a face that does not split keeps none
    // too long (it would have split at it).
    Buffer<std::int8_t> longest(faces.size()), nextLongest;
    Buffer<std::uint32_t> midpoint, children;
    SplitEdges split;
    const auto keyOf = [&](std::size_t e) {
        const Face& face = faces[e / 3];
        return edge_key(face[e % 3], face[(e % 3 + 1) % 3]);
    };
    std::size_t marked = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), std::size_t{0},
        [&](const auto& range, std::size_t count) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                longest[f] = static_cast<std::int8_t>(LongestEdge(faces[f].data(), points, maxSquared));
                count += longest[f] >= 0;
            }
            return count;
        },
        std::plus<>());
    for (;;) {
        if (marked == 0) {
            resize_fresh(F, 3, static_cast<Eigen::Index>(faces.size()));
            std::copy_n(faces.empty() ? nullptr : faces[0].data(), F.size(), F.data());
            // The tables described the faces that are gone; build_dedge gives those of the new ones.
            V2E.resize(0);
            E2E.resize(0);
            boundary.resize(0);
            nonManifold.resize(0);
            break;
        }
        // An edge splits when it is the longest of any of its faces. Its midpoint is numbered in the
        // order of the first face that splits it, as a walk over the faces in order would.
        split.reset(marked, points.size());
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                if (longest[f] >= 0) {
                    split.add(keyOf(3 * f + longest[f]), static_cast<std::uint32_t>(f));
                }
            }
        });
        // Emptied first: growing would copy the last round's items, which are all overwritten.
        midpoint.clear();
        midpoint.resize(faces.size() + 1);
        midpoint.back() = 0;
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), [&](const auto& range) {
            for (std::size_t f = range.begin(); f != range.end(); ++f) {
                midpoint[f] = longest[f] >= 0 && split.firstFace(keyOf(3 * f + longest[f])) == f;
            }
        });
        const auto first = static_cast<std::uint32_t>(points.size());
        const std::uint32_t added = exclusive_scan(midpoint);
        points.resize(points.size() + added);
        const auto midpointOf = [&](std::size_t e) {
            const std::uint32_t f = split.firstFace(keyOf(e));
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
        children.clear();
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
        const std::uint32_t nextCount = exclusive_scan(children);
        next.clear();
        next.resize(nextCount);
        nextLongest.clear();
        nextLongest.resize(nextCount);
        marked = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, faces.size(), kGrain), std::size_t{0},
            [&](const auto& range, std::size_t count) {
                std::vector<Face> pieces;
                pieces.reserve(4);
                for (std::size_t f = range.begin(); f != range.end(); ++f) {
                    const std::uint32_t out = children[f];
                    if (children[f + 1] - out == 1) {
                        next[out] = faces[f];
                        nextLongest[out] = -1;
                        continue;
                    }
                    const Face mid{midpointOf(3 * f), midpointOf(3 * f + 1), midpointOf(3 * f + 2)};
                    pieces.clear();
                    split_face(faces[f], mid, static_cast<int>(children[f + 1] - out) - 1, pieces);
                    for (std::size_t i = 0; i < pieces.size(); ++i) {
                        next[out + i] = pieces[i];
                        nextLongest[out + i] =
                            static_cast<std::int8_t>(LongestEdge(pieces[i].data(), points, maxSquared));
                        count += nextLongest[out + i] >= 0;
                    }
                }
                return count;
            },
            std::plus<>());
        faces.swap(next);
        longest.swap(nextLongest);
        report(progress, "Subdividing mesh", 0.5f);
    }
    const Eigen::Index rows = std::max<Eigen::Index>(V.rows(), 3);
    MatrixXf grown;
    resize_fresh(grown, rows, static_cast<Eigen::Index>(points.size()));
    grown.leftCols(V.cols()) = V;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(static_cast<std::size_t>(V.cols()), points.size(), kGrain),
                      [&](const auto& range) {
                          for (std::size_t v = range.begin(); v != range.end(); ++v) {
                              grown.col(static_cast<Eigen::Index>(v)).head<3>() = points[v];
                              grown.col(static_cast<Eigen::Index>(v)).tail(rows - 3).setZero();
                          }
                      });
    V = std::move(grown);
    report(progress, "Subdividing mesh", 1.0f);
}

} // namespace InstantMeshes
