#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Geometry/Mesh.h"

namespace Kor::StructuredLight {

// Vertex and triangle normals summed over pieces of consecutive triangles on all cores, to the
// bits of the mesh's own one-pass ComputeVertexNormals(true): each vertex adds its triangles'
// normals in triangle order. A piece adds a triangle's normal to a vertex straight away only
// where the vertex lies above the highest one the pieces before it use, so that none of them
// adds to it; elsewhere it holds the normal back, and Finish adds what was held back piece by
// piece, in order. Pieces of a grid's rows with vertices numbered row by row share only the
// vertices where they meet, and hold back little.
class VertexNormalSums {
public:
    // highestBefore[p]: the highest vertex index a triangle of the pieces before piece p uses, or
    // -1. The mesh's vertex normals must be zero, its triangle normals sized to its triangles.
    VertexNormalSums(Kor::Geometry::Mesh& mesh, std::vector<std::int64_t> highestBefore);

    // Triangle t of the piece: stores its unit normal and sums its normal into its vertices.
    void Add(unsigned piece, std::size_t t) {
        const Eigen::Vector3i& triangle = _mesh.triangles_[t];
        const Eigen::Vector3d normal = Normal(triangle);
        for (int k = 0; k < 3; ++k) {
            if (triangle(k) > _highestBefore[piece]) {
                _mesh.vertex_normals_[triangle(k)] += normal;
            } else {
                _heldBack[piece].push_back({static_cast<std::uint32_t>(t), triangle(k)});
            }
        }
        Eigen::Vector3d& unit = _mesh.triangle_normals_[t];
        unit = normal;
        Normalize(unit);
    }

    // Adds what the pieces held back and makes every vertex normal a unit vector.
    void Finish();

    // A zero normal (of a triangle without area) becomes +z.
    static void Normalize(Eigen::Vector3d& normal);

private:
    // Not yet of unit length; computed again for what is held back, to the same bits.
    Eigen::Vector3d Normal(const Eigen::Vector3i& triangle) const {
        const Eigen::Vector3d v01 = _mesh.vertices_[triangle(1)] - _mesh.vertices_[triangle(0)];
        const Eigen::Vector3d v02 = _mesh.vertices_[triangle(2)] - _mesh.vertices_[triangle(0)];
        return v01.cross(v02);
    }

    struct HeldBack {
        std::uint32_t triangle;
        int vertex;
    };

    Kor::Geometry::Mesh& _mesh;
    std::vector<std::int64_t> _highestBefore;
    std::vector<std::vector<HeldBack>> _heldBack;
};

// ComputeVertexNormals(true) of a mesh with positions and triangles only, in bands on all cores,
// with the very results of the mesh's own one pass.
void ComputeVertexNormalsInBands(Kor::Geometry::Mesh& mesh);

} // namespace Kor::StructuredLight
