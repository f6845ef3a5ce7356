#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

inline std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
}

// Splits a triangle at the midpoints of its marked edges (mid[k] is the midpoint of edge k, from
// corner k to corner k + 1, or INVALID), keeping its winding.
inline void split_face(const std::array<std::uint32_t, 3>& face, const std::array<std::uint32_t, 3>& mid, int marked,
               std::vector<std::array<std::uint32_t, 3>>& out) {
    if (marked == 0) {
        out.push_back(face);
        return;
    }
    if (marked == 3) {
        out.push_back({face[0], mid[0], mid[2]});
        out.push_back({mid[0], face[1], mid[1]});
        out.push_back({mid[2], mid[1], face[2]});
        out.push_back({mid[0], mid[1], mid[2]});
        return;
    }
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = face[k], b = face[(k + 1) % 3], c = face[(k + 2) % 3];
        const std::uint32_t ab = mid[k], bc = mid[(k + 1) % 3], ca = mid[(k + 2) % 3];
        if (marked == 1 && ab != INVALID) {
            out.push_back({a, ab, c});
            out.push_back({ab, b, c});
            return;
        }
        if (marked == 2 && ab == INVALID) {
            // The quad a, b, bc, ca is cut along the diagonal with the smallest vertex, so that a
            // face listed twice in opposite windings is cut the same way both times.
            if (std::min(a, bc) < std::min(b, ca)) {
                out.push_back({a, b, bc});
                out.push_back({a, bc, ca});
            } else {
                out.push_back({a, b, ca});
                out.push_back({b, bc, ca});
            }
            out.push_back({bc, c, ca});
            return;
        }
    }
}

} // namespace InstantMeshes
