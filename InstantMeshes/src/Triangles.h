#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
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

// An edge a -> b as one face runs it.
inline std::uint64_t directed_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
}

} // namespace InstantMeshes
