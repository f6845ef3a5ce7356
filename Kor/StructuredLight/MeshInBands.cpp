#include "Kor/StructuredLight/MeshInBands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Kor/Core/ParallelBands.h"

namespace Kor::StructuredLight {

namespace {

// For each vertex, the triangles that use it, in triangle order: offsets[v] to offsets[v + 1]
// in triangles.
struct Incidence {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> triangles;
};

Incidence IncidenceOf(const Kor::Geometry::Mesh& mesh) {
    const std::size_t vertexCount = mesh.vertices_.size();
    Incidence incidence;
    incidence.offsets.assign(vertexCount + 1, 0);
    std::uint32_t* counts = incidence.offsets.data() + 1;
    ParallelBands(mesh.triangles_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            for (int k = 0; k < 3; ++k) {
                __atomic_fetch_add(&counts[mesh.triangles_[t](k)], 1u, __ATOMIC_RELAXED);
            }
        }
    });
    for (std::size_t v = 0; v < vertexCount; ++v) {
        incidence.offsets[v + 1] += incidence.offsets[v];
    }
    incidence.triangles.resize(incidence.offsets[vertexCount]);
    std::vector<std::uint32_t> filled(vertexCount, 0);
    ParallelBands(mesh.triangles_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            for (int k = 0; k < 3; ++k) {
                const int v = mesh.triangles_[t](k);
                const std::uint32_t slot = __atomic_fetch_add(&filled[v], 1u, __ATOMIC_RELAXED);
                incidence.triangles[incidence.offsets[v] + slot] = static_cast<std::uint32_t>(t);
            }
        }
    });
    // Bands fill a vertex's list in any order; its sum must follow the triangle order.
    ParallelBands(vertexCount, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t v = begin; v < end; ++v) {
            std::sort(incidence.triangles.begin() + incidence.offsets[v],
                      incidence.triangles.begin() + incidence.offsets[v + 1]);
        }
    });
    return incidence;
}

void Normalize(Eigen::Vector3d& normal) {
    normal.normalize();
    if (std::isnan(normal(0))) {
        normal = Eigen::Vector3d(0.0, 0.0, 1.0);
    }
}

} // namespace

void RemoveUnreferencedVerticesInBands(Kor::Geometry::Mesh& mesh) {
    const std::size_t vertexCount = mesh.vertices_.size();
    std::vector<std::uint8_t> used(vertexCount, 0);
    ParallelBands(mesh.triangles_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            for (int k = 0; k < 3; ++k) {
                __atomic_store_n(&used[mesh.triangles_[t](k)], std::uint8_t{1}, __ATOMIC_RELAXED);
            }
        }
    });
    // Each band counts its used vertices, then numbers them from the count of the bands before.
    const unsigned bands = BandCount();
    std::vector<std::size_t> firsts(bands + 1, 0);
    IndexedBands(vertexCount, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        firsts[band + 1] = static_cast<std::size_t>(std::count(used.begin() + begin, used.begin() + end, 1));
    });
    for (unsigned band = 0; band < bands; ++band) {
        firsts[band + 1] += firsts[band];
    }
    std::vector<int> renumbered(vertexCount, -1);
    std::vector<Eigen::Vector3d> kept(firsts[bands]);
    IndexedBands(vertexCount, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        std::size_t next = firsts[band];
        for (std::uint64_t v = begin; v < end; ++v) {
            if (used[v] != 0) {
                kept[next] = mesh.vertices_[v];
                renumbered[v] = static_cast<int>(next++);
            }
        }
    });
    mesh.vertices_.swap(kept);
    ParallelBands(mesh.triangles_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            for (int k = 0; k < 3; ++k) {
                mesh.triangles_[t](k) = renumbered[mesh.triangles_[t](k)];
            }
        }
    });
}

void ComputeVertexNormalsInBands(Kor::Geometry::Mesh& mesh) {
    mesh.triangle_normals_.resize(mesh.triangles_.size());
    ParallelBands(mesh.triangles_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            const Eigen::Vector3i& triangle = mesh.triangles_[t];
            const Eigen::Vector3d v01 = mesh.vertices_[triangle(1)] - mesh.vertices_[triangle(0)];
            const Eigen::Vector3d v02 = mesh.vertices_[triangle(2)] - mesh.vertices_[triangle(0)];
            mesh.triangle_normals_[t] = v01.cross(v02);
        }
    });
    const Incidence incidence = IncidenceOf(mesh);
    mesh.vertex_normals_.resize(mesh.vertices_.size());
    ParallelBands(mesh.vertices_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t v = begin; v < end; ++v) {
            // Summed from zero in triangle order, as one pass over the triangles adds them up.
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (std::uint32_t i = incidence.offsets[v]; i < incidence.offsets[v + 1]; ++i) {
                sum += mesh.triangle_normals_[incidence.triangles[i]];
            }
            Normalize(sum);
            mesh.vertex_normals_[v] = sum;
        }
    });
    ParallelBands(mesh.triangle_normals_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            Normalize(mesh.triangle_normals_[t]);
        }
    });
}

} // namespace Kor::StructuredLight
