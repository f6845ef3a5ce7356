#pragma once

#include <cmath>

#include "Kor/Geometry/Mesh.h"

namespace Kor::Testing {

// Points with outward normals spread evenly over a sphere (a Fibonacci lattice).
inline Geometry::PointCloud SphereCloud(std::size_t count, double radius) {
    Geometry::PointCloud cloud;
    const double golden = M_PI * (3 - std::sqrt(5.0));
    for (std::size_t i = 0; i < count; ++i) {
        const double z = 1 - 2 * (i + 0.5) / count;
        const double r = std::sqrt(1 - z * z);
        const Eigen::Vector3d normal(r * std::cos(golden * i), r * std::sin(golden * i), z);
        cloud.points_.push_back(radius * normal);
        cloud.normals_.push_back(normal);
    }
    return cloud;
}

// A real-size sphere mesh of rings x segments vertices (plus the two poles), unit normals along
// the radius; built directly, since a Poisson reconstruction of this size takes minutes here.
inline Geometry::Mesh SphereMesh(int rings, int segments) {
    Geometry::Mesh mesh;
    mesh.vertices_.emplace_back(0, 0, 1);
    for (int r = 1; r <= rings; ++r) {
        const double polar = M_PI * r / (rings + 1);
        for (int s = 0; s < segments; ++s) {
            const double azimuth = 2 * M_PI * s / segments;
            mesh.vertices_.emplace_back(std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth),
                                        std::cos(polar));
        }
    }
    mesh.vertices_.emplace_back(0, 0, -1);
    const int south = static_cast<int>(mesh.vertices_.size()) - 1;
    const auto at = [segments](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        mesh.triangles_.emplace_back(0, at(1, s), at(1, s + 1));
        mesh.triangles_.emplace_back(south, at(rings, s + 1), at(rings, s));
    }
    for (int r = 1; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            mesh.triangles_.emplace_back(at(r, s), at(r + 1, s), at(r + 1, s + 1));
            mesh.triangles_.emplace_back(at(r, s), at(r + 1, s + 1), at(r, s + 1));
        }
    }
    mesh.vertex_normals_ = mesh.vertices_;
    return mesh;
}

} // namespace Kor::Testing
