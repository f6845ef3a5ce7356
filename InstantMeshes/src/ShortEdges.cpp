#include "ShortEdges.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

#include <tbb/parallel_sort.h>

#include "Buckets.h"
#include "Buffer.h"

namespace InstantMeshes {
namespace {

// A collapse locks the faces around it for the rest of its round; the next round sees them anew.
constexpr int kRounds = 4;
// An edge shorter than this share of the collapse length joins what is one point to the eye: its
// ends may join at either end, not only at its midpoint.
constexpr float kNearZeroShare = 1e-3f;

// Per vertex the faces that use it, as offsets into one list.
struct VertexFaces {
    std::vector<std::uint32_t> offsets, faces;

    VertexFaces(std::size_t vertices, const std::vector<Triangle>& triangles) : offsets(vertices + 1, 0) {
        for (const Triangle& t : triangles) {
            for (const std::uint32_t v : t) {
                ++offsets[v + 1];
            }
        }
        for (std::size_t v = 0; v < vertices; ++v) {
            offsets[v + 1] += offsets[v];
        }
        faces.resize(offsets.back());
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (std::uint32_t f = 0; f < triangles.size(); ++f) {
            for (const std::uint32_t v : triangles[f]) {
                faces[fill[v]++] = f;
            }
        }
    }

    const std::uint32_t* begin(std::uint32_t v) const { return faces.data() + offsets[v]; }
    const std::uint32_t* end(std::uint32_t v) const { return faces.data() + offsets[v + 1]; }
};

// Vertices on an edge that no face runs the other way (the surface's boundary) or on a crease.
std::vector<bool> FixedVertices(std::size_t vertices, const std::vector<Triangle>& triangles,
                                const std::set<std::uint32_t>& creases) {
    std::vector<bool> fixed(vertices, false);
    for (const std::uint32_t c : creases) {
        if (c < vertices) {
            fixed[c] = true;
        }
    }
    const DirectedEdgeFaces runs(triangles);
    // The open sides are few: found on all threads, marked in order.
    Buffer<std::uint32_t> open;
    parallel_select(
        3 * triangles.size(),
        [&](std::size_t i) {
            const Triangle& t = triangles[i / 3];
            return !runs.runs(t[(i % 3 + 1) % 3], t[i % 3]);
        },
        [&](std::size_t i, std::size_t rank) { open[rank] = static_cast<std::uint32_t>(i); },
        [&](std::size_t count) { open.resize(count); });
    for (const std::uint32_t i : open) {
        const Triangle& t = triangles[i / 3];
        fixed[t[i % 3]] = fixed[t[(i % 3 + 1) % 3]] = true;
    }
    return fixed;
}

class Collapser {
public:
    Collapser(std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles, const std::vector<bool>& fixed,
              float nearZero)
        : mPoints(points), mTriangles(triangles), mFixed(fixed), mNearZeroSquared(nearZero * nearZero),
          mFaces(points.size(), triangles), mLocked(points.size(), false), mAlive(triangles.size(), true) {}

    // Collapses a -> b into a when the surface stays manifold and no face around it turns over.
    bool collapse(std::uint32_t a, std::uint32_t b) {
        if (mLocked[a] || mLocked[b] || (mFixed[a] && mFixed[b])) {
            return false;
        }
        // A vertex on the boundary or a crease stays, and stays where it is.
        if (mFixed[b]) {
            std::swap(a, b);
        }
        // The faces on the edge and their far corners: exactly two, which must be the only
        // neighbours the ends share.
        std::uint32_t far[2] = {INVALID, INVALID};
        int shared = 0;
        for (const std::uint32_t* f = mFaces.begin(a); f != mFaces.end(a); ++f) {
            const Triangle& t = mTriangles[*f];
            if (std::find(t.begin(), t.end(), b) == t.end()) {
                continue;
            }
            if (shared == 2) {
                return false;
            }
            for (const std::uint32_t v : t) {
                if (v != a && v != b) {
                    far[shared] = v;
                }
            }
            ++shared;
        }
        if (shared != 2 || far[0] == far[1] || mLocked[far[0]] || mLocked[far[1]] || neighbours(far[0]).size() <= 3 ||
            neighbours(far[1]).size() <= 3) {
            return false;
        }
        const std::vector<std::uint32_t> around = neighbours(a);
        for (const std::uint32_t w : neighbours(b)) {
            if (w != far[0] && w != far[1] && std::binary_search(around.begin(), around.end(), w)) {
                return false;
            }
        }
        const std::optional<Eigen::Vector3f> at = placement(a, b);
        if (!at) {
            return false;
        }
        mPoints[a] = *at;
        for (const std::uint32_t v : {a, b}) {
            for (const std::uint32_t* f = mFaces.begin(v); f != mFaces.end(v); ++f) {
                Triangle& t = mTriangles[*f];
                const bool both =
                    std::find(t.begin(), t.end(), a) != t.end() && std::find(t.begin(), t.end(), b) != t.end();
                for (std::uint32_t& corner : t) {
                    mLocked[corner] = true;
                    if (corner == b && !both) {
                        corner = a;
                    }
                }
                if (both) {
                    mAlive[*f] = false;
                }
            }
        }
        return true;
    }

    void compact() {
        std::size_t kept = 0;
        for (std::size_t f = 0; f < mTriangles.size(); ++f) {
            if (mAlive[f]) {
                mTriangles[kept++] = mTriangles[f];
            }
        }
        mTriangles.resize(kept);
    }

private:
    // Where the ends of a -> b join: at the midpoint, or where a is when it is fixed. The faces
    // beside a needle of next to no length are often slivers themselves (several lattice points
    // decoded to one place), which a move of the midpoint's would leave slivers: such an edge joins
    // at either end instead, where the faces of the end that stays keep their shape.
    std::optional<Eigen::Vector3f> placement(std::uint32_t a, std::uint32_t b) {
        std::array<Eigen::Vector3f, 3> candidates;
        std::size_t count = 0;
        if (mFixed[a]) {
            candidates[count++] = mPoints[a];
        } else {
            candidates[count++] = 0.5f * (mPoints[a] + mPoints[b]);
            if ((mPoints[b] - mPoints[a]).squaredNorm() < mNearZeroSquared) {
                candidates[count++] = mPoints[b];
                candidates[count++] = mPoints[a];
            }
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (keepsFacing(a, b, candidates[k]) && keepsFacing(b, a, candidates[k]) &&
                foldsNothing(a, b, candidates[k])) {
                return candidates[k];
            }
        }
        return std::nullopt;
    }

    // Whether, with a and b joined at `at`, every face left around them stays unfolded against the
    // faces across its sides. A face that only turns by less than a right angle can still come to
    // lie on a neighbour that was steep already, where a fold on the surface was smoothed out before.
    bool foldsNothing(std::uint32_t a, std::uint32_t b, const Eigen::Vector3f& at) {
        const Eigen::Vector3f beforeA = mPoints[a], beforeB = mPoints[b];
        mPoints[a] = mPoints[b] = at;
        const auto joined = [&](std::uint32_t v) { return v == b ? a : v; };
        const auto survives = [&](std::uint32_t f) {
            const Triangle& t = mTriangles[f];
            return mAlive[f] &&
                   !(std::find(t.begin(), t.end(), a) != t.end() && std::find(t.begin(), t.end(), b) != t.end());
        };
        const auto holds = [&](std::uint32_t f, std::uint32_t p, std::uint32_t q) {
            bool hasP = false, hasQ = false;
            for (const std::uint32_t corner : mTriangles[f]) {
                hasP = hasP || joined(corner) == p;
                hasQ = hasQ || joined(corner) == q;
            }
            return hasP && hasQ;
        };
        bool unfolded = true;
        for (const std::uint32_t v : {a, b}) {
            for (const std::uint32_t* f = mFaces.begin(v); f != mFaces.end(v) && unfolded; ++f) {
                if (!survives(*f)) {
                    continue;
                }
                const Triangle& t = mTriangles[*f];
                const Eigen::Vector3f normal = triangle_normal(mPoints, t);
                for (int k = 0; k < 3 && unfolded; ++k) {
                    const std::uint32_t p = joined(t[k]), q = joined(t[(k + 1) % 3]);
                    for (const std::uint32_t end : {p, q, b}) {
                        for (const std::uint32_t* g = mFaces.begin(end); g != mFaces.end(end) && unfolded; ++g) {
                            if (*g != *f && survives(*g) && holds(*g, p, q)) {
                                unfolded = normal.dot(triangle_normal(mPoints, mTriangles[*g])) >= kFoldCosine;
                            }
                        }
                    }
                }
            }
        }
        mPoints[a] = beforeA;
        mPoints[b] = beforeB;
        return unfolded;
    }

    // The neighbours of v, sorted.
    std::vector<std::uint32_t> neighbours(std::uint32_t v) const {
        std::vector<std::uint32_t> result;
        for (const std::uint32_t* f = mFaces.begin(v); f != mFaces.end(v); ++f) {
            for (const std::uint32_t w : mTriangles[*f]) {
                if (w != v) {
                    result.push_back(w);
                }
            }
        }
        std::sort(result.begin(), result.end());
        result.erase(std::unique(result.begin(), result.end()), result.end());
        return result;
    }

    // Whether the faces of v that do not hold `other` keep their side and their shape with v at `at`.
    // A vertex that stays where it is changes no face, whatever shape its faces have.
    bool keepsFacing(std::uint32_t v, std::uint32_t other, const Eigen::Vector3f& at) {
        const Eigen::Vector3f before = mPoints[v];
        if (at == before) {
            return true;
        }
        bool keeps = true;
        for (const std::uint32_t* f = mFaces.begin(v); f != mFaces.end(v) && keeps; ++f) {
            const Triangle& t = mTriangles[*f];
            if (std::find(t.begin(), t.end(), other) != t.end()) {
                continue;
            }
            const Eigen::Vector3f was = triangle_normal(mPoints, t);
            mPoints[v] = at;
            keeps = !is_sliver(mPoints, t) && was.dot(triangle_normal(mPoints, t)) > 0.0f;
            mPoints[v] = before;
        }
        return keeps;
    }

    std::vector<Eigen::Vector3f>& mPoints;
    std::vector<Triangle>& mTriangles;
    const std::vector<bool>& mFixed;
    const float mNearZeroSquared;
    const VertexFaces mFaces;
    std::vector<bool> mLocked, mAlive;
};

} // namespace

std::size_t collapse_short_edges(std::vector<Eigen::Vector3f>& points, std::vector<Triangle>& triangles,
                                 const std::set<std::uint32_t>& creases, float minLength) {
    std::size_t total = 0;
    const float minSquared = minLength * minLength;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<bool> fixed = FixedVertices(points.size(), triangles, creases);
        // Each edge inside the surface once, from the face that runs it upwards; shortest first.
        const auto ends = [&](std::size_t i) {
            const Triangle& t = triangles[i / 3];
            return std::make_pair(t[i % 3], t[(i % 3 + 1) % 3]);
        };
        const auto squaredLength = [&](std::size_t i) {
            const auto [a, b] = ends(i);
            return (points[b] - points[a]).squaredNorm();
        };
        Buffer<std::tuple<float, std::uint32_t, std::uint32_t>> edges;
        parallel_select(
            3 * triangles.size(),
            [&](std::size_t i) { return ends(i).first < ends(i).second && squaredLength(i) < minSquared; },
            [&](std::size_t i, std::size_t rank) {
                edges[rank] = {squaredLength(i), ends(i).first, ends(i).second};
            },
            [&](std::size_t count) { edges.resize(count); });
        if (edges.empty()) {
            break;
        }
        tbb::parallel_sort(edges.begin(), edges.end());
        Collapser collapser(points, triangles, fixed, kNearZeroShare * minLength);
        std::size_t collapsed = 0;
        for (const auto& [squared, a, b] : edges) {
            collapsed += collapser.collapse(a, b) ? 1 : 0;
        }
        collapser.compact();
        total += collapsed;
        if (collapsed == 0) {
            break;
        }
    }
    return total;
}

} // namespace InstantMeshes
