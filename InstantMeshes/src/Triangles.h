#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "Buckets.h"
#include "Buffer.h"
#include "InstantMeshes/Common.h"
#include "Parallel.h"

namespace InstantMeshes {

using Triangle = std::array<std::uint32_t, 3>;

// Neighbouring faces whose unit normals are more than 120 degrees apart fold onto each other: the
// extraction removes such folds, so nothing after it may make one.
constexpr float kFoldCosine = -0.5f;

// Unit normal of a triangle; zero for a degenerate one.
inline Eigen::Vector3f triangle_normal(const std::vector<Eigen::Vector3f>& points, const Triangle& t) {
    const Eigen::Vector3f n = (points[t[1]] - points[t[0]]).cross(points[t[2]] - points[t[0]]);
    const float norm = n.norm();
    return norm > 0.0f ? Eigen::Vector3f(n / norm) : Eigen::Vector3f::Zero();
}

// Whether a triangle's corners almost lie on one line: its doubled area is below a fiftieth of its
// longest edge squared (a corner wider than about 175 degrees). A hundredth let nearly flat faces
// through, and on fine meshes of small objects those fall under the absolute area below which the
// caller's face clean-up drops a face as degenerate, which opens a hole.
inline bool is_sliver(const std::vector<Eigen::Vector3f>& points, const Triangle& t) {
    const Eigen::Vector3f a = points[t[0]], b = points[t[1]], c = points[t[2]];
    const float longest = std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()});
    return (b - a).cross(c - a).norm() < 2e-2f * longest;
}

// An edge a -> b as one face runs it.
inline std::uint64_t directed_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

// One side of a triangle: the key of its edge and the face.
struct FaceSide {
    std::uint64_t key;
    std::uint32_t face;

    bool operator<(const FaceSide& other) const { return key != other.key ? key < other.key : face < other.face; }
};

// The sides of all triangles (a vector of Triangle), keyOf(a, b) giving the key of the side
// a -> b, in ascending order of key and face. The keys carry a vertex in their upper half: the
// sides are bucketed by it in parallel and each (short) bucket sorted alone, since one sort of all
// sides was the longest serial step of the extraction. Given `offsets`, it receives where each
// vertex's bucket starts (one more entry than vertices), or stays empty when the vertex numbers
// are too sparse for buckets and one plain sort was taken instead.
template <typename Triangles, typename KeyOf>
Buffer<FaceSide> sorted_face_sides(const Triangles& triangles, const KeyOf& keyOf,
                                   Buffer<std::uint32_t>* offsets = nullptr) {
    const auto keyAt = [&](std::size_t i) {
        const Triangle& t = triangles[i / 3];
        const std::size_t k = i % 3;
        return keyOf(t[k], t[(k + 1) % 3]);
    };
    std::size_t vertexCount = 0;
    for (const Triangle& t : triangles) {
        vertexCount = std::max<std::size_t>(vertexCount, std::size_t{std::max({t[0], t[1], t[2]})} + 1);
    }
    Buffer<FaceSide> uses;
    Buffer<std::uint32_t> starts;
    if (vertexCount > triangles.size() * 12 + 4096) {
        // Numbers far beyond the corners' count: buckets per vertex would cost more than they save.
        uses.resize(triangles.size() * 3);
        ParallelFor(uses.size(), [&](std::size_t i) {
            uses[i] = FaceSide{keyAt(i), static_cast<std::uint32_t>(i / 3)};
        });
        std::sort(uses.begin(), uses.end());
        if (offsets != nullptr) {
            offsets->clear();
        }
        return uses;
    }
    parallel_buckets(
        triangles.size() * 3, vertexCount, [&](std::size_t i) { return static_cast<std::size_t>(keyAt(i) >> 32); },
        [&](std::size_t i) {
            return FaceSide{keyAt(i), static_cast<std::uint32_t>(i / 3)};
        },
        starts, uses);
    ParallelFor(
        vertexCount, [&](std::size_t v) { std::sort(uses.begin() + starts[v], uses.begin() + starts[v + 1]); },
        std::size_t{2048});
    if (offsets != nullptr) {
        offsets->swap(starts);
    }
    return uses;
}

// Every edge of a triangle list with the faces on it, in ascending order of the edges' keys
// (edge_key): flat arrays sorted once instead of a map of lists.
class EdgeFaces {
public:
    struct Faces {
        const std::uint32_t* first;
        const std::uint32_t* last;
        std::size_t size() const { return static_cast<std::size_t>(last - first); }
        std::uint32_t operator[](std::size_t i) const { return first[i]; }
        const std::uint32_t* begin() const { return first; }
        const std::uint32_t* end() const { return last; }
    };

    explicit EdgeFaces(const std::vector<Triangle>& triangles) {
        const Buffer<FaceSide> uses = sorted_face_sides(triangles, [](std::uint32_t a, std::uint32_t b) {
            return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
        });
        // Each edge starts where the key changes: found in parallel and numbered by a scan over
        // blocks, so that the lists come out as one pass in order would give them.
        const auto starts = [&](std::size_t i) { return i == 0 || uses[i].key != uses[i - 1].key; };
        const std::size_t edges = parallel_select(
            uses.size(), starts,
            [&](std::size_t i, std::size_t edge) {
                mKeys[edge] = uses[i].key;
                mOffsets[edge] = static_cast<std::uint32_t>(i);
            },
            [&](std::size_t count) {
                mKeys.resize(count);
                mOffsets.resize(count + 1);
            });
        mOffsets[edges] = static_cast<std::uint32_t>(uses.size());
        mFaces.resize(uses.size());
        ParallelFor(uses.size(), [&](std::size_t i) { mFaces[i] = uses[i].face; });
    }

    std::size_t size() const { return mKeys.size(); }
    std::uint64_t key(std::size_t edge) const { return mKeys[edge]; }
    Faces faces(std::size_t edge) const { return {mFaces.data() + mOffsets[edge], mFaces.data() + mOffsets[edge + 1]}; }

private:
    Buffer<std::uint64_t> mKeys;
    Buffer<std::uint32_t> mOffsets, mFaces;
};

// Every directed edge as the faces run it, with the face that runs it (the last one, should
// several): one flat array sorted once, looked up in the short stretch of the edge's start.
class DirectedEdgeFaces {
public:
    template <typename Triangles>
    explicit DirectedEdgeFaces(const Triangles& triangles)
        : mRuns(sorted_face_sides(triangles, directed_key, &mStarts)) {}

    // The face that runs a -> b, INVALID when none does.
    std::uint32_t face(std::uint32_t a, std::uint32_t b) const {
        const auto [first, last] = sides(a, b);
        return first != last ? std::prev(last)->face : INVALID;
    }
    // How many faces run a -> b.
    std::size_t count(std::uint32_t a, std::uint32_t b) const {
        const auto [first, last] = sides(a, b);
        return static_cast<std::size_t>(last - first);
    }
    bool runs(std::uint32_t a, std::uint32_t b) const { return face(a, b) != INVALID; }
    bool joins(std::uint32_t a, std::uint32_t b) const { return runs(a, b) || runs(b, a); }

private:
    // The sides that run a -> b, in ascending order of their faces.
    std::pair<const FaceSide*, const FaceSide*> sides(std::uint32_t a, std::uint32_t b) const {
        const FaceSide key{directed_key(a, b), 0};
        if (mStarts.empty()) {
            const auto [first, last] = std::equal_range(
                mRuns.begin(), mRuns.end(), key, [](const FaceSide& x, const FaceSide& y) { return x.key < y.key; });
            return {mRuns.data() + (first - mRuns.begin()), mRuns.data() + (last - mRuns.begin())};
        }
        if (a + std::size_t{1} >= mStarts.size()) {
            return {nullptr, nullptr};
        }
        // The sides from a: a short stretch, sorted by key.
        const FaceSide* first = mRuns.data() + mStarts[a];
        const FaceSide* const end = mRuns.data() + mStarts[a + 1];
        while (first != end && first->key < key.key) {
            ++first;
        }
        const FaceSide* last = first;
        while (last != end && last->key == key.key) {
            ++last;
        }
        return {first, last};
    }

    // Declared first: the sort fills it.
    Buffer<std::uint32_t> mStarts;
    Buffer<FaceSide> mRuns;
};

} // namespace InstantMeshes
