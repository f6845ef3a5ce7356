/*
 * Refines a mesh in place by bisecting its triangles until their edges are at most 1 long.
 * Triangles with non-finite corners go first, since the loop relies on each cut shortening an
 * edge. One half of a cut replaces the triangle and is examined again at once, while the other is
 * appended and reached later by the same loop. Vertex and face normals are carried along when
 * their counts match the mesh; quads are not split.
 */
#include "Kor/Sorn/Operations/HeatMapTriangles.h"

#include <cmath>

#include <glog/logging.h>


namespace Kor::Sorn {

namespace {

using Vector3 = Geometry::AnyMesh::Vector3;

float SquaredDistance(const Vector3& a, const Vector3& b) {
    const float x = a[0] - b[0];
    const float y = a[1] - b[1];
    const float z = a[2] - b[2];
    return x * x + y * y + z * z;
}

bool IsFinite(const Vector3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// A midpoint of a non-finite corner never shortens the edge, so such a triangle would be split
// forever.
void DropNonFiniteTriangles(Geometry::AnyMesh& mesh) {
    // One flag per face, triangles first. The flags of the quads behind them stay false, so quads
    // are never dropped here.
    std::vector<bool> drop(mesh.FaceCount(), false);
    bool any = false;
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        for (const auto corner : mesh.triangles[i]) {
            if (!IsFinite(mesh.positions[corner])) {
                drop[i] = true;
                any = true;
            }
        }
    }
    if (any) {
        const std::size_t removed = mesh.RemoveFaces(drop);
        mesh.RemoveUnusedVertices();
        LOG(WARNING) << "Dropped " << removed << " triangles with non-finite vertex positions.";
    }
}

} // namespace

std::uint64_t SplitLargeTriangles(Geometry::AnyMesh& mesh, std::uint64_t maxAdded) {
    DropNonFiniteTriangles(mesh);
    // Counted after the drop above, which changes the numbers of faces and vertices.
    const bool vertexNormals = !mesh.normals.empty() && mesh.normals.size() == mesh.positions.size();
    const bool faceNormals = mesh.faceNormals.size() == mesh.triangles.size() + mesh.quads.size();
    std::uint64_t added = 0;
    // The index advances only past a triangle that needs no cut, and the bound is read anew each
    // time because the list grows.
    for (std::size_t i = 0; i < mesh.triangles.size();) {
        auto& triangle = mesh.triangles[i];
        const Vector3& p0 = mesh.positions[triangle[0]];
        const Vector3& p1 = mesh.positions[triangle[1]];
        const Vector3& p2 = mesh.positions[triangle[2]];
        const float e01 = SquaredDistance(p0, p1);
        const float e12 = SquaredDistance(p1, p2);
        const float e20 = SquaredDistance(p2, p0);
        // Ties: edge 2-0 before 0-1 before 1-2.
        int a = 1;
        int b = 2;
        float longest = e12;
        if (e01 >= longest) {
            a = 0, b = 1, longest = e01;
        }
        if (e20 >= longest) {
            a = 2, b = 0, longest = e20;
        }
        // Lengths are compared squared, and the limit of 1 is its own square, so no root is
        // needed.
        if (!(longest > 1.0f)) {
            ++i;
            continue;
        }
        // Tested only once a cut is needed, so a mesh that is done after exactly maxAdded cuts
        // logs no warning.
        if (added == maxAdded) {
            LOG(WARNING) << "Stopped splitting large triangles after " << added
                         << " new triangles; longer edges remain.";
            break;
        }
        const std::uint32_t ia = triangle[a];
        const std::uint32_t ib = triangle[b];
        const Vector3 pa = mesh.positions[ia];
        const Vector3 pb = mesh.positions[ib];
        // The index that the next push_back fills. A neighbour sharing this edge makes a midpoint
        // vertex of its own when it is cut.
        const auto middle = static_cast<std::uint32_t>(mesh.positions.size());
        mesh.positions.push_back({0.5f * (pa[0] + pb[0]), 0.5f * (pa[1] + pb[1]), 0.5f * (pa[2] + pb[2])});
        if (vertexNormals) {
            const Vector3& na = mesh.normals[ia];
            const Vector3& nb = mesh.normals[ib];
            Vector3 n{na[0] + nb[0], na[1] + nb[1], na[2] + nb[2]};
            const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
            // Opposite normals cancel to zero; the sum then stays a zero vector instead of being
            // divided by zero.
            if (squared > 0) {
                const float length = std::sqrt(squared);
                n = {n[0] / length, n[1] / length, n[2] / length};
            }
            mesh.normals.push_back(n);
        }
        // Each half takes one end of the cut edge and keeps the winding. Corners 7, 8, 9 cut at
        // edge 2-0 with midpoint m become 7, 8, m here and m, 8, 9 appended. The triangle is
        // changed before the push_back, which may move the vector and leave the reference
        // dangling.
        auto appended = triangle;
        appended[b] = middle;
        triangle[a] = middle;
        mesh.triangles.push_back(appended);
        if (faceNormals) {
            // Face normals of quads follow those of the triangles.
            const auto normal = mesh.faceNormals[i];
            // With 10 triangles and 2 quads, the new triangle's normal goes in at index 10 and the
            // quads' normals move to 11 and 12.
            mesh.faceNormals.insert(mesh.faceNormals.begin() + static_cast<std::ptrdiff_t>(mesh.triangles.size() - 1),
                                    normal);
        }
        ++added;
    }
    return added;
}

} // namespace Kor::Sorn
