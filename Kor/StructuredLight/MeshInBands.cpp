/*
 * Builds a mesh's triangle and vertex normals on several threads without a lock.
 * ComputeVertexNormalsInBands finds how high each band's vertex indices reach, zeroes the sums and
 * lets the bands call Add; Finish then settles the shared vertices and normalizes the sums. Finish
 * must run once, after the last Add has returned, since it works on the same sums.
 */
#include "Kor/StructuredLight/MeshInBands.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Kor/Core/ParallelBands.h"

namespace Kor::StructuredLight {

VertexNormalSums::VertexNormalSums(Kor::Geometry::Mesh& mesh, std::vector<std::int64_t> highestBefore)
    : _mesh(mesh), _highestBefore(std::move(highestBefore)), _heldBack(_highestBefore.size()) {}

void VertexNormalSums::Finish() {
    // The first piece to use a vertex has added to it directly and later pieces held back, so
    // going on in piece order keeps each sum in triangle order, on which its rounding depends.
    for (const std::vector<HeldBack>& held : _heldBack) {
        for (const HeldBack& h : held) {
            _mesh.vertex_normals_[h.vertex] += Normal(_mesh.triangles_[h.triangle]);
        }
    }
    ParallelBands(_mesh.vertex_normals_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t v = begin; v < end; ++v) {
            Normalize(_mesh.vertex_normals_[v]);
        }
    });
}

void VertexNormalSums::Normalize(Eigen::Vector3d& normal) {
    normal.normalize();
    if (std::isnan(normal(0))) {
        normal = Eigen::Vector3d(0.0, 0.0, 1.0);
    }
}

void ComputeVertexNormalsInBands(Kor::Geometry::Mesh& mesh) {
    const unsigned bands = BandCount();
    std::vector<std::int64_t> highest(bands, -1);
    IndexedBands(mesh.triangles_.size(), bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            highest[band] = std::max<std::int64_t>(highest[band], mesh.triangles_[t].maxCoeff());
        }
    });
    // A running maximum over the earlier bands: highest {5, 9, 7} gives {-1, 5, 9}.
    std::vector<std::int64_t> highestBefore(bands, -1);
    for (unsigned band = 1; band < bands; ++band) {
        highestBefore[band] = std::max(highestBefore[band - 1], highest[band - 1]);
    }
    // Summed from zero. The zeros are written in bands: the list is as large as the vertices, and
    // touched first here.
    mesh.vertex_normals_.resize(mesh.vertices_.size());
    ParallelBands(mesh.vertex_normals_.size(), [&](std::uint64_t begin, std::uint64_t end) {
        std::fill(mesh.vertex_normals_.begin() + static_cast<std::ptrdiff_t>(begin),
                  mesh.vertex_normals_.begin() + static_cast<std::ptrdiff_t>(end), Eigen::Vector3d::Zero());
    });
    mesh.triangle_normals_.resize(mesh.triangles_.size());
    VertexNormalSums sums(mesh, std::move(highestBefore));
    // Must split the same triangles into the same bands as the first pass, as highestBefore is
    // looked up by band number.
    IndexedBands(mesh.triangles_.size(), bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t t = begin; t < end; ++t) {
            sums.Add(band, t);
        }
    });
    sums.Finish();
}

} // namespace Kor::StructuredLight
