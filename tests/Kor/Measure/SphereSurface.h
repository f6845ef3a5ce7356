/*
 * Builds a sphere mesh for tests: north pole first, then the rings from north to south, then the
 * south pole, joined by triangles that all wind counterclockwise seen from outside. It needs at
 * least one ring and three segments to close.
 */
#pragma once

#include <cmath>
#include <cstdint>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Testing {

// A closed sphere of rings x segments vertices plus the two poles, with unit vertex normals
// along the radius.
inline Geometry::AnyMesh SphereSurface(int rings, int segments, double radius) {
    Geometry::AnyMesh mesh;
    const auto add = [&](double x, double y, double z) {
        mesh.normals.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
        mesh.positions.push_back(
            {static_cast<float>(radius * x), static_cast<float>(radius * y), static_cast<float>(radius * z)});
    };
    add(0, 0, 1);
    for (int r = 1; r <= rings; ++r) {
        // Dividing by rings + 1 keeps the rings off the poles: three rings lie at 45, 90 and 135
        // degrees.
        const double polar = M_PI * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double azimuth = 2 * M_PI * s / segments;
            add(std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth), std::cos(polar));
        }
    }
    add(0, 0, -1);
    const auto south = static_cast<std::uint32_t>(mesh.positions.size() - 1);
    // The modulo closes each ring: with 4 segments, at(2, 4) is vertex 5, the same as at(2, 0).
    const auto at = [segments](int r, int s) { return static_cast<std::uint32_t>(1 + (r - 1) * segments + s % segments); };
    for (int s = 0; s < segments; ++s) {
        mesh.triangles.push_back({0, at(1, s), at(1, s + 1)});
        mesh.triangles.push_back({south, at(rings, s + 1), at(rings, s)});
    }
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            mesh.triangles.push_back({at(r, s), at(r + 1, s), at(r + 1, s + 1)});
            mesh.triangles.push_back({at(r, s), at(r + 1, s + 1), at(r, s + 1)});
        }
    }
    return mesh;
}

} // namespace Kor::Testing
