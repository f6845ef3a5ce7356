#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "InstantMeshes/Common.h"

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
        std::vector<std::pair<std::uint64_t, std::uint32_t>> uses;
        uses.reserve(triangles.size() * 3);
        for (std::uint32_t f = 0; f < triangles.size(); ++f) {
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = triangles[f][k], b = triangles[f][(k + 1) % 3];
                uses.emplace_back((static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b), f);
            }
        }
        std::sort(uses.begin(), uses.end());
        mFaces.reserve(uses.size());
        for (std::size_t i = 0; i < uses.size(); ++i) {
            if (i == 0 || uses[i].first != uses[i - 1].first) {
                mKeys.push_back(uses[i].first);
                mOffsets.push_back(static_cast<std::uint32_t>(i));
            }
            mFaces.push_back(uses[i].second);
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
