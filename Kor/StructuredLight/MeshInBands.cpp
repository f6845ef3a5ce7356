#include "Kor/StructuredLight/MeshInBands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Kor/Core/ParallelBands.h"

namespace Kor::StructuredLight {

namespace {

// Vertex v belongs to the first band of triangles that uses it, and that band sums v's normal.
// What later bands add to v waits in their lists, in triangle order, and is added once every
// band has summed its own: each sum then runs in the one-pass order at the cost of the few
// vertices where bands meet.
constexpr std::uint32_t noBand = ~std::uint32_t{0};

std::vector<std::uint32_t> FirstBands(const Kor::Geometry::Mesh& mesh, unsigned bands) {
    std::vector<std::uint32_t> first(mesh.vertices_.size(), noBand);
    IndexedBands(mesh.triangles_.size(), bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            for (int k = 0; k < 3; ++k) {
                std::uint32_t* slot = &first[static_cast<std::size_t>(mesh.triangles_[t](k))];
                std::uint32_t seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
                while (band < seen &&
                       !__atomic_compare_exchange_n(slot, &seen, band, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {}
            }
        }
    });
    return first;
}

// A triangle's normal that a later band holds back for a vertex of an earlier one.
struct HeldBack {
    std::uint32_t triangle;
    std::uint32_t vertex;
};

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
    // Each band moves its used vertices to the front of its own range and numbers them from the
    // count of the bands before; then the bands' blocks close up in band order. All in place:
    // a vertex only ever moves towards the front.
    const unsigned bands = BandCount();
    std::vector<std::size_t> firsts(bands + 1, 0);
    std::vector<std::size_t> begins(bands, 0);
    IndexedBands(vertexCount, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        begins[band] = static_cast<std::size_t>(begin);
        firsts[band + 1] = static_cast<std::size_t>(std::count(used.begin() + begin, used.begin() + end, 1));
    });
    for (unsigned band = 0; band < bands; ++band) {
        firsts[band + 1] += firsts[band];
    }
    std::vector<int> renumbered(vertexCount, -1);
    IndexedBands(vertexCount, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        std::size_t next = static_cast<std::size_t>(begin);
        for (std::uint64_t v = begin; v < end; ++v) {
            if (used[v] != 0) {
                mesh.vertices_[next] = mesh.vertices_[v];
                renumbered[v] = static_cast<int>(firsts[band] + (next++ - begin));
            }
        }
    });
    for (unsigned band = 1; band < bands; ++band) {
        const auto from = mesh.vertices_.begin() + static_cast<std::ptrdiff_t>(begins[band]);
        std::copy(from, from + static_cast<std::ptrdiff_t>(firsts[band + 1] - firsts[band]),
                  mesh.vertices_.begin() + static_cast<std::ptrdiff_t>(firsts[band]));
    }
    mesh.vertices_.resize(firsts[bands]);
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
    const unsigned bands = BandCount();
    const std::vector<std::uint32_t> first = FirstBands(mesh, bands);
    // Summed from zero in triangle order, as one pass over the triangles adds them up. The zeros
    // are written in bands: the list is as large as the vertices, and touched first here.
    mesh.vertex_normals_.resize(mesh.vertices_.size());
    ParallelBands(mesh.vertex_normals_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        std::fill(mesh.vertex_normals_.begin() + static_cast<std::ptrdiff_t>(begin),
                  mesh.vertex_normals_.begin() + static_cast<std::ptrdiff_t>(end), Eigen::Vector3d::Zero());
    });
    std::vector<std::vector<HeldBack>> heldBack(bands);
    IndexedBands(mesh.triangles_.size(), bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            for (int k = 0; k < 3; ++k) {
                const auto v = static_cast<std::uint32_t>(mesh.triangles_[t](k));
                if (first[v] == band) {
                    mesh.vertex_normals_[v] += mesh.triangle_normals_[t];
                } else {
                    heldBack[band].push_back({static_cast<std::uint32_t>(t), v});
                }
            }
        }
    });
    for (const std::vector<HeldBack>& held : heldBack) {
        for (const HeldBack& h : held) {
            mesh.vertex_normals_[h.vertex] += mesh.triangle_normals_[h.triangle];
        }
    }
    ParallelBands(mesh.vertex_normals_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t v = begin; v < end; ++v) {
            Normalize(mesh.vertex_normals_[v]);
        }
    });
    ParallelBands(mesh.triangle_normals_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            Normalize(mesh.triangle_normals_[t]);
        }
    });
}

} // namespace Kor::StructuredLight
