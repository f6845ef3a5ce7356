#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "Buckets.h"
#include "Buffer.h"
#include "InstantMeshes/Common.h"
#include "Parallel.h"

namespace InstantMeshes {

using Triangle = std::array<std::uint32_t, 3>;

// Unit normal of a triangle; zero for a degenerate one.
inline Eigen::Vector3f triangle_normal(const std::vector<Eigen::Vector3f>& points, const Triangle& t) {
    const Eigen::Vector3f n = (points[t[1]] - points[t[0]]).cross(points[t[2]] - points[t[0]]);
    const float norm = n.norm();
    return norm > 0.0f ? Eigen::Vector3f(n / norm) : Eigen::Vector3f::Zero();
}

// Whether a triangle's corners almost lie on one line: its doubled area is below a hundredth of its
// longest edge squared.
inline bool is_sliver(const std::vector<Eigen::Vector3f>& points, const Triangle& t) {
    const Eigen::Vector3f a = points[t[0]], b = points[t[1]], c = points[t[2]];
    const float longest = std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()});
    return (b - a).cross(c - a).norm() < 1e-2f * longest;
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

// The sides of all triangles, keyOf(a, b) giving the key of the side a -> b, in ascending order of
// key and face. The keys carry a vertex in their upper half: the sides are bucketed by it in
// parallel and each (short) bucket sorted alone, since one sort of all sides was the longest
// serial step of the extraction.
template <typename KeyOf>
Buffer<FaceSide> sorted_face_sides(const std::vector<Triangle>& triangles, const KeyOf& keyOf) {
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
    if (vertexCount > triangles.size() * 12 + 4096) {
        // Numbers far beyond the corners' count: buckets per vertex would cost more than they save.
        uses.resize(triangles.size() * 3);
        ParallelFor(uses.size(), [&](std::size_t i) {
            uses[i] = FaceSide{keyAt(i), static_cast<std::uint32_t>(i / 3)};
        });
        std::sort(uses.begin(), uses.end());
        return uses;
    }
    Buffer<std::uint32_t> offsets;
    parallel_buckets(
        triangles.size() * 3, vertexCount, [&](std::size_t i) { return static_cast<std::size_t>(keyAt(i) >> 32); },
        [&](std::size_t i) {
            return FaceSide{keyAt(i), static_cast<std::uint32_t>(i / 3)};
        },
        offsets, uses);
    ParallelFor(
        vertexCount, [&](std::size_t v) { std::sort(uses.begin() + offsets[v], uses.begin() + offsets[v + 1]); },
        std::size_t{2048});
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
        mFaces.reserve(uses.size());
        for (std::size_t i = 0; i < uses.size(); ++i) {
            if (i == 0 || uses[i].key != uses[i - 1].key) {
                mKeys.push_back(uses[i].key);
                mOffsets.push_back(static_cast<std::uint32_t>(i));
            }
            mFaces.push_back(uses[i].face);
        }
        mOffsets.push_back(static_cast<std::uint32_t>(uses.size()));
    }

    std::size_t size() const { return mKeys.size(); }
    std::uint64_t key(std::size_t edge) const { return mKeys[edge]; }
    Faces faces(std::size_t edge) const { return {mFaces.data() + mOffsets[edge], mFaces.data() + mOffsets[edge + 1]}; }

private:
    std::vector<std::uint64_t> mKeys;
    std::vector<std::uint32_t> mOffsets, mFaces;
};

} // namespace InstantMeshes
