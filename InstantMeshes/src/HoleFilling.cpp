#include "HoleFilling.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "Buckets.h"
#include "Parallel.h"
#include "Refine.h"

namespace InstantMeshes {
namespace {

struct EdgeUse {
    std::uint32_t count = 0;
    // The direction the first face runs the edge in, and whether another runs it the same way.
    bool forward = false;
    bool clash = false;
};

// Closes a simple loop. The faces run each loop edge the other way round. A new edge inside the loop
// never joins two vertices that an edge joins already: that edge would get a third face.
void CloseLoop(const std::vector<std::uint32_t>& loop, std::vector<Eigen::Vector3f>& points,
               std::vector<Triangle>& triangles, const DirectedEdgeFaces& existing,
               std::unordered_set<std::uint64_t>& added) {
    const std::size_t n = loop.size();
    if (n == 3) {
        triangles.push_back({loop[2], loop[1], loop[0]});
        return;
    }
    if (n == 4) {
        // The shorter diagonal first, the other when an edge joins its ends already.
        const bool firstShorter =
            (points[loop[0]] - points[loop[2]]).squaredNorm() <= (points[loop[1]] - points[loop[3]]).squaredNorm();
        for (const std::size_t s : {firstShorter ? 0u : 1u, firstShorter ? 1u : 0u}) {
            if (!existing.joins(loop[s], loop[s + 2]) && added.insert(edge_key(loop[s], loop[s + 2])).second) {
                triangles.push_back({loop[(s + 2) % 4], loop[(s + 1) % 4], loop[s]});
                triangles.push_back({loop[s], loop[(s + 3) % 4], loop[(s + 2) % 4]});
                return;
            }
        }
    }
    // A fan around a new vertex at the loop's centre: its edges are all new.
    Eigen::Vector3f centre = Eigen::Vector3f::Zero();
    for (const std::uint32_t v : loop) {
        centre += points[v];
    }
    const auto c = static_cast<std::uint32_t>(points.size());
    points.push_back(centre / static_cast<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
        triangles.push_back({loop[(i + 1) % n], loop[i], c});
    }
}

// Drops the triangles marked in `dropped`, keeping the others in their order.
void KeepInOrder(std::vector<Triangle>& triangles, const Buffer<std::uint8_t>& dropped) {
    std::size_t kept = 0;
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        if (dropped[f] == 0) {
            triangles[kept++] = triangles[f];
        }
    }
    triangles.resize(kept);
}

} // namespace

void remove_non_manifold_faces(std::vector<Triangle>& triangles) {
    // An edge is fine with one face, or with two running it in opposite directions: it is bad
    // exactly when two faces run it the same way.
    const DirectedEdgeFaces runs(triangles);
    Buffer<std::uint8_t> bad(triangles.size());
    ParallelFor(triangles.size(), [&](std::size_t f) {
        const Triangle& t = triangles[f];
        bool any = false;
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t a = t[k], b = t[(k + 1) % 3];
            any = any || runs.count(a, b) > 1 || runs.count(b, a) > 1;
        }
        bad[f] = any;
    });
    KeepInOrder(triangles, bad);
}

bool remove_folds(const std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles, int rings) {
    const DirectedEdgeFaces faceOf(triangles);
    Buffer<Eigen::Vector3f> normals(triangles.size());
    ParallelFor(triangles.size(), [&](std::size_t f) { normals[f] = triangle_normal(points, triangles[f]); });
    // Per side the face across it when the two fold against each other, else INVALID.
    Buffer<std::uint32_t> foldedWith(3 * triangles.size());
    ParallelFor(foldedWith.size(), [&](std::size_t i) {
        const Triangle& t = triangles[i / 3];
        const std::size_t k = i % 3;
        const std::uint32_t other = faceOf.face(t[(k + 1) % 3], t[k]);
        foldedWith[i] = other != INVALID && normals[i / 3].dot(normals[other]) < kFoldCosine ? other : INVALID;
    });
    Buffer<std::uint8_t> folded(triangles.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < foldedWith.size(); ++i) {
        if (foldedWith[i] != INVALID) {
            folded[i / 3] = folded[foldedWith[i]] = 1;
            any = true;
        }
    }
    // Each ring adds the faces across the sides of those dropped so far.
    for (int ring = 0; any && ring < rings; ++ring) {
        Buffer<std::uint8_t> grown(folded.begin(), folded.end());
        ParallelFor(triangles.size(), [&](std::size_t f) {
            const Triangle& t = triangles[f];
            for (int k = 0; k < 3 && grown[f] == 0; ++k) {
                const std::uint32_t other = faceOf.face(t[(k + 1) % 3], t[k]);
                grown[f] = other != INVALID && folded[other] != 0 ? 1 : 0;
            }
        });
        folded.swap(grown);
    }
    KeepInOrder(triangles, folded);
    return any;
}

void flip_slivers(const std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles) {
    const DirectedEdgeFaces faceOf(triangles);
    // The edges the flips make.
    std::unordered_set<std::uint64_t> added;
    std::vector<bool> changed(triangles.size(), false);
    // A face is judged only while no flip has changed it, so as it came: judged in parallel first.
    Buffer<std::uint8_t> sliver(triangles.size());
    ParallelFor(triangles.size(), [&](std::size_t f) { sliver[f] = is_sliver(points, triangles[f]); });
    for (std::uint32_t f = 0; f < triangles.size(); ++f) {
        if (changed[f] || sliver[f] == 0) {
            continue;
        }
        // Rotate to (a, b, c) with a -> b the longest edge; the neighbour runs b -> a -> d.
        Triangle t = triangles[f];
        int longest = 0;
        for (int k = 1; k < 3; ++k) {
            if ((points[t[(k + 1) % 3]] - points[t[k]]).squaredNorm() >
                (points[t[(longest + 1) % 3]] - points[t[longest]]).squaredNorm()) {
                longest = k;
            }
        }
        const std::uint32_t a = t[longest], b = t[(longest + 1) % 3], c = t[(longest + 2) % 3];
        const std::uint32_t other = faceOf.face(b, a);
        if (other == INVALID || changed[other]) {
            continue;
        }
        const Triangle& n = triangles[other];
        std::uint32_t d = INVALID;
        for (const std::uint32_t corner : n) {
            if (corner != a && corner != b) {
                d = corner;
            }
        }
        const Triangle first{a, d, c}, second{d, b, c};
        if (d == INVALID || d == c || faceOf.joins(c, d) || added.count(edge_key(c, d)) > 0 ||
            is_sliver(points, first) || is_sliver(points, second) ||
            triangle_normal(points, first).dot(triangle_normal(points, second)) < 0.0f) {
            continue;
        }
        added.insert(edge_key(c, d));
        triangles[other] = second;
        triangles[f] = first;
        changed[f] = changed[other] = true;
    }
}

void fill_holes(std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles,
                const std::unordered_set<std::uint64_t>& kept) {
    const DirectedEdgeFaces present(triangles);
    // The diagonals the closing makes.
    std::unordered_set<std::uint64_t> added;
    // The boundary: edges no face runs the other way, listed by their start in face order.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> outgoing;
    std::vector<std::uint64_t> boundary;
    // Looked up in parallel; the few found are listed in face order.
    const auto isOpen = [&](std::size_t i) {
        const Triangle& t = triangles[i / 3];
        return !present.runs(t[(i % 3 + 1) % 3], t[i % 3]);
    };
    Buffer<std::uint32_t> openSides;
    parallel_select(
        3 * triangles.size(), isOpen,
        [&](std::size_t i, std::size_t rank) { openSides[rank] = static_cast<std::uint32_t>(i); },
        [&](std::size_t count) { openSides.resize(count); });
    for (const std::uint32_t i : openSides) {
        const std::uint32_t a = triangles[i / 3][i % 3], b = triangles[i / 3][(i + 1) % 3];
        outgoing[a].push_back(b);
        boundary.push_back(directed_key(a, b));
    }
    std::unordered_set<std::uint64_t> walked;
    const auto next = [&](std::uint32_t v) {
        for (const std::uint32_t w : outgoing[v]) {
            if (walked.insert(directed_key(v, w)).second) {
                return w;
            }
        }
        return INVALID;
    };
    const auto close = [&](const std::vector<std::uint32_t>& loop) {
        std::size_t own = 0;
        for (std::size_t i = 0; i < loop.size(); ++i) {
            own += kept.count(directed_key(loop[i], loop[(i + 1) % loop.size()]));
        }
        if (2 * own <= loop.size()) {
            CloseLoop(loop, points, triangles, present, added);
        }
    };
    for (const std::uint64_t start : boundary) {
        if (!walked.insert(start).second) {
            continue;
        }
        std::vector<std::uint32_t> path{static_cast<std::uint32_t>(start >> 32)};
        std::unordered_map<std::uint32_t, std::size_t> at{{path.front(), 0}};
        std::uint32_t v = static_cast<std::uint32_t>(start);
        while (v != INVALID) {
            const auto found = at.find(v);
            if (found != at.end()) {
                // Back at a vertex of the path: what lies behind it is a simple loop.
                const std::size_t from = found->second;
                const std::vector<std::uint32_t> loop(path.begin() + static_cast<std::ptrdiff_t>(from), path.end());
                for (const std::uint32_t w : loop) {
                    at.erase(w);
                }
                path.resize(from);
                close(loop);
                if (path.empty()) {
                    break;
                }
            }
            at[v] = path.size();
            path.push_back(v);
            v = next(v);
        }
    }
}

} // namespace InstantMeshes
