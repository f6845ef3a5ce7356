/*
 * Reshapes a mesh in place: splits and re-pairs faces, appends another mesh, derives normals,
 * filters faces and vertices, and gives triangle corners vertices of their own. Face removal goes
 * through CompactFaces and leaves the vertices alone, so orphaned vertices stay until
 * RemoveUnusedVertices runs, which works through DropUnusedVertices. What ties the steps together
 * is the face numbering, triangles before quads, which the per-face arrays must follow. Because an
 * attribute counts as present by its length, presence is read before an array or face list is
 * resized. Corner indices must be below the vertex count wherever vertices are looked up;
 * RemoveSmallFaces tests this itself and drops faces that fail.
 */
#include <algorithm>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/CornerWelding.h"
#include "Kor/Geometry/TimedLog.h"
#include "Kor/Geometry/VectorMath.h"

namespace Kor::Geometry {

namespace {

using VectorMath::Double3;

// Keeps the faces that keepTriangle(t) and keepQuad(q) accept, in order, with the face normals
// and face UVs in step where they are present. Returns the removed triangles and quads.
template <typename KeepTriangle, typename KeepQuad>
std::pair<std::size_t, std::size_t> CompactFaces(AnyMesh& mesh, KeepTriangle keepTriangle, KeepQuad keepQuad) {
    // Both flags compare array lengths with the face counts, so they are taken before the resizes
    // below change those counts.
    const bool hasFaceNormals = mesh.HasFaceNormals();
    const bool hasFaceUVs = mesh.HasFaceUVs();
    const std::size_t T = mesh.TriangleCount();
    const std::size_t Q = mesh.QuadCount();
    std::size_t keptTriangles = 0;
    std::size_t keptQuads = 0;
    std::size_t normalWrite = 0;
    std::size_t uvWrite = 0;
    // Must run once per kept face, in face order: the write positions then never pass the read
    // positions, and the arrays can be compacted in place. If the middle one of three triangles
    // goes, the normal of face 2 moves to slot 1 and its UVs 6..8 move to slots 3..5.
    const auto keepFace = [&](std::size_t face, std::size_t firstCorner, std::size_t corners) {
        if (hasFaceNormals) {
            mesh.faceNormals[normalWrite++] = mesh.faceNormals[face];
        }
        if (hasFaceUVs) {
            for (std::size_t k = 0; k < corners; ++k) {
                mesh.faceUVs[uvWrite++] = mesh.faceUVs[firstCorner + k];
            }
        }
    };
    for (std::size_t t = 0; t < T; ++t) {
        // The predicate may read triangles[t] itself: the slots written so far all lie below t, so
        // the face is still the original one.
        if (keepTriangle(t)) {
            mesh.triangles[keptTriangles++] = mesh.triangles[t];
            keepFace(t, 3 * t, 3);
        }
    }
    // Quads come second so that their normals and UVs land right behind those of the kept
    // triangles. The reading side still uses the original T: with T = 2, quad 1 is face 3 and its
    // corners start at 3 * 2 + 4 * 1 = 10.
    for (std::size_t q = 0; q < Q; ++q) {
        if (keepQuad(q)) {
            mesh.quads[keptQuads++] = mesh.quads[q];
            keepFace(T + q, 3 * T + 4 * q, 4);
        }
    }
    mesh.triangles.resize(keptTriangles);
    mesh.quads.resize(keptQuads);
    if (hasFaceNormals) {
        mesh.faceNormals.resize(normalWrite);
    }
    if (hasFaceUVs) {
        mesh.faceUVs.resize(uvWrite);
    }
    return {T - keptTriangles, Q - keptQuads};
}

// Drops the vertices that no face uses, keeping the order of the others and of the faces;
// returns how many went.
std::size_t DropUnusedVertices(AnyMesh& mesh) {
    auto& positions = mesh.positions;
    auto& normals = mesh.normals;
    auto& colors = mesh.colors;
    auto& uvs = mesh.uvs;
    auto& triangles = mesh.triangles;
    auto& quads = mesh.quads;
    const std::size_t n = positions.size();
    // Marks are set by corner index without a range test, so every index must be below n on entry.
    std::vector<bool> used(n, false);
    for (const auto& t : triangles) {
        for (const auto i : t) {
            used[i] = true;
        }
    }
    for (const auto& q : quads) {
        for (const auto i : q) {
            used[i] = true;
        }
    }
    // Taken before positions shrinks, since each flag compares an array's length with that of
    // positions.
    const bool hasNormals = mesh.HasNormals();
    const bool hasColors = mesh.HasColors();
    const bool hasUVs = mesh.HasUVs();
    std::vector<std::uint32_t> newIndex(n, 0);
    std::uint32_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!used[i]) {
            continue;
        }
        // With vertices 0, 2 and 3 of four in use, newIndex becomes {0, 0, 1, 2}. The 0 left for
        // dropped vertex 1 is never looked up, because no face refers to it.
        newIndex[i] = kept;
        positions[kept] = positions[i];
        if (hasNormals) {
            normals[kept] = normals[i];
        }
        if (hasColors) {
            colors[kept] = colors[i];
        }
        if (hasUVs) {
            uvs[kept] = uvs[i];
        }
        ++kept;
    }
    positions.resize(kept);
    if (hasNormals) {
        normals.resize(kept);
    }
    if (hasColors) {
        colors.resize(kept);
    }
    if (hasUVs) {
        uvs.resize(kept);
    }
    const std::size_t removed = n - kept;
    if (removed > 0) {
        for (auto& t : triangles) {
            for (auto& i : t) {
                i = newIndex[i];
            }
        }
        for (auto& q : quads) {
            for (auto& i : q) {
                i = newIndex[i];
            }
        }
    }
    return removed;
}

// Appends the other mesh's per-vertex or per-face array under the presence rules of +=: an
// array survives only when both sides carry it, unless this side had no elements to carry it.
template <typename T>
void AppendAttribute(std::vector<T>& target, bool thisHadElements, bool presentHere,
                     const std::vector<T>& source, bool presentThere) {
    // A mesh without elements has nothing that could lack the attribute, so it takes over the
    // other side's state. Otherwise one side lacking it clears the result, as a partly filled
    // array would have a length that matches nothing.
    if (!thisHadElements) {
        target = presentThere ? source : std::vector<T>();
    } else if (presentHere && presentThere) {
        target.insert(target.end(), source.begin(), source.end());
    } else {
        target.clear();
    }
}

template <typename T>
bool CornersBelow(const T& face, std::size_t count) {
    return std::all_of(face.begin(), face.end(), [count](std::uint32_t i) { return i < count; });
}

// Cuts the quad along the diagonal between corners 0 and 2, the same cut that Triangulate and
// ComputeFaceNormals use.
double QuadHalvesSquared(const std::vector<AnyMesh::Vector3>& p, const AnyMesh::Quad& q) {
    return VectorMath::SquaredNorm(VectorMath::TriangleCross(p[q[0]], p[q[1]], p[q[2]])) +
           VectorMath::SquaredNorm(VectorMath::TriangleCross(p[q[0]], p[q[2]], p[q[3]]));
}

} // namespace

// Existing triangles keep their numbers, and quad q becomes triangles T + 2q and T + 2q + 1, where
// T is the old triangle count. Quad {4, 5, 6, 7} turns into {4, 5, 6} and {6, 7, 4}, which keeps
// the winding and the layout that UndoTriangulate expects.
void AnyMesh::Triangulate() {
    if (quads.empty()) {
        return;
    }
    // Per-face arrays would no longer fit the new face and corner counts. The refusal comes before
    // the first edit, so the mesh is unchanged when it throws.
    if (HasFaceNormals() || HasFaceUVs()) {
        KOR_THROW("Not implemented.");
    }
    triangles.reserve(triangles.size() + 2 * quads.size());
    for (const auto& [a, b, c, d] : quads) {
        triangles.push_back({a, b, c});
        triangles.push_back({c, d, a});
    }
    quads.clear();
}

// Relies on the layout Triangulate produces, (a, b, c) followed by (c, d, a). Whether two
// neighbours really share an edge is not tested, so triangles in another order give quads that do
// not match the surface.
void AnyMesh::UndoTriangulate() {
    const std::size_t T = triangles.size();
    if (T == 0) {
        return;
    }
    if (!quads.empty() || faceNormals.size() == T) {
        KOR_THROW("Not implemented.");
    }
    // An odd triangle out has no partner; it stays a triangle rather than being dropped.
    const std::size_t pairs = T / 2;
    const bool hasLeftover = T % 2 == 1;
    quads.resize(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto& first = triangles[2 * i];
        // The fourth corner d is the middle index of the second triangle: {4, 5, 6} and {6, 7, 4}
        // give {4, 5, 6, 7}.
        quads[i] = {first[0], first[1], first[2], triangles[2 * i + 1][1]};
    }
    const bool hadFaceUVs = faceUVs.size() == 3 * T;
    if (hadFaceUVs) {
        std::vector<Vector2> corners;
        corners.reserve((hasLeftover ? 3 : 0) + 4 * pairs);
        // The leftover triangle's UVs move from the end to the front, because triangle corners are
        // numbered before quad corners. Five triangles give 3 + 4 * 2 = 11 corners.
        if (hasLeftover) {
            corners.insert(corners.end(), faceUVs.begin() + 3 * (T - 1), faceUVs.end());
        }
        for (std::size_t i = 0; i < pairs; ++i) {
            // Six corners per pair are stored as a, b, c, c, d, a; entries 0, 1, 2 and 4 pick each
            // quad corner once.
            for (const std::size_t k : {0, 1, 2, 4}) {
                corners.push_back(faceUVs[6 * i + k]);
            }
        }
        faceUVs = std::move(corners);
    }
    if (hasLeftover) {
        triangles.front() = triangles.back();
        triangles.resize(1);
    } else {
        triangles.clear();
    }
}

// Texture, vertex UVs and face UVs are dropped by a merge, since the record has room for one
// texture only. Appending a mesh without vertices returns early and keeps them.
AnyMesh& AnyMesh::operator+=(const AnyMesh& other) {
    if (other.positions.empty()) {
        return *this;
    }
    texture.clear();
    uvs.clear();
    faceUVs.clear();

    // The old vertex count is the offset for the appended indices. It and the presence flags must
    // be read before positions grows, or this mesh's own arrays would seem to have the wrong
    // length.
    const auto m = static_cast<std::uint32_t>(positions.size());
    const bool hadPositions = m > 0;
    const bool hadNormals = HasNormals();
    const bool hadColors = HasColors();
    const bool hadFaces = FaceCount() > 0;
    const bool hadFaceNormals = HasFaceNormals();
    const std::size_t T = triangles.size();

    positions.insert(positions.end(), other.positions.begin(), other.positions.end());
    AppendAttribute(normals, hadPositions, hadNormals, other.normals, other.HasNormals());
    AppendAttribute(colors, hadPositions, hadColors, other.colors, other.HasColors());

    // Face normals follow the face numbering, triangles first: the other mesh's triangle
    // normals go after this mesh's triangle normals, its quad normals after this mesh's quads.
    if (!hadFaces) {
        faceNormals = other.HasFaceNormals() ? other.faceNormals : std::vector<Vector3>();
    } else if (hadFaceNormals && other.HasFaceNormals()) {
        const auto otherTriangleNormals = other.faceNormals.begin() + other.TriangleCount();
        // The insertion at T comes first; the other quad normals then go to the end. With 2
        // triangles and 1 quad here and 1 of each there, the order becomes t0, t1, t0', q0, q0'.
        faceNormals.insert(faceNormals.begin() + T, other.faceNormals.begin(), otherTriangleNormals);
        faceNormals.insert(faceNormals.end(), otherTriangleNormals, other.faceNormals.end());
    } else {
        faceNormals.clear();
    }

    triangles.reserve(triangles.size() + other.triangles.size());
    for (const auto& t : other.triangles) {
        triangles.push_back({t[0] + m, t[1] + m, t[2] + m});
    }
    quads.reserve(quads.size() + other.quads.size());
    for (const auto& q : other.quads) {
        quads.push_back({q[0] + m, q[1] + m, q[2] + m, q[3] + m});
    }
    return *this;
}

void AnyMesh::ComputeFaceNormals() {
    TimedLog log;
    faceNormals.resize(FaceCount());
    const std::size_t T = triangles.size();
    for (std::size_t t = 0; t < T; ++t) {
        const auto& [a, b, c] = triangles[t];
        faceNormals[t] = VectorMath::NormalizedOrZero(VectorMath::TriangleCross(positions[a], positions[b], positions[c]));
    }
    // A quad need not be flat, so its two halves can have different normals; one of them is chosen
    // rather than a blend.
    for (std::size_t q = 0; q < quads.size(); ++q) {
        const auto& [a, b, c, d] = quads[q];
        const Double3 first = VectorMath::TriangleCross(positions[a], positions[b], positions[c]);
        const Double3 second = VectorMath::TriangleCross(positions[a], positions[c], positions[d]);
        // The larger half decides; a tie takes the first half.
        const bool secondLarger = VectorMath::SquaredNorm(first) < VectorMath::SquaredNorm(second);
        faceNormals[T + q] = VectorMath::NormalizedOrZero(secondLarger ? second : first);
    }
    log << "Computed " << FaceCount() << " face normals ";
    log.Write();
}

// Sums the face normals at each vertex and normalizes the sum. Each face counts equally whatever
// its area, so (1, 0, 0) and (0, 1, 0) meeting at a vertex give about (0.71, 0.71, 0).
void AnyMesh::ComputeVertexNormals() {
    if (FaceCount() == 0) {
        KOR_THROW("Cannot compute vertex normals.  There are no faces.");
    }
    // Face normals that are present are used as they stand, not recomputed, so after moving
    // vertices they must be refreshed first. Computed ones are cleared at the end, so the mesh
    // does not gain an attribute the caller did not ask for.
    const bool temporaryFaceNormals = !HasFaceNormals();
    if (temporaryFaceNormals) {
        ComputeFaceNormals();
    }
    TimedLog log;
    normals.assign(positions.size(), Vector3{0.0f, 0.0f, 0.0f});
    const auto add = [this](std::uint32_t vertex, const Vector3& normal) {
        auto& sum = normals[vertex];
        sum = {sum[0] + normal[0], sum[1] + normal[1], sum[2] + normal[2]};
    };
    const std::size_t T = triangles.size();
    for (std::size_t t = 0; t < T; ++t) {
        for (const auto vertex : triangles[t]) {
            add(vertex, faceNormals[t]);
        }
    }
    for (std::size_t q = 0; q < quads.size(); ++q) {
        for (const auto vertex : quads[q]) {
            add(vertex, faceNormals[T + q]);
        }
    }
    for (auto& n : normals) {
        // A vertex without faces, or whose faces cancel, keeps the zero vector.
        if (VectorMath::SquaredNorm(VectorMath::ToDouble(n)) > 0) {
            n = VectorMath::NormalizedOrZero(VectorMath::ToDouble(n));
        }
    }
    if (temporaryFaceNormals) {
        faceNormals.clear();
    }
    log << "Computed " << positions.size() << " vertex normals ";
    log.Write();
}

// A true entry removes the face. The mask follows the face numbering, so entry T + q belongs to
// quad q.
std::size_t AnyMesh::RemoveFaces(const std::vector<bool>& mask) {
    if (mask.size() != FaceCount()) {
        KOR_THROW("Cannot remove mesh faces by mask.  The mask has a different size than the faces: [" +
                  std::to_string(mask.size()) + ", " + std::to_string(FaceCount()) + "].");
    }
    TimedLog log;
    const std::size_t T = triangles.size();
    const std::size_t Q = quads.size();
    const auto [removedTriangles, removedQuads] = CompactFaces(
        *this, [&mask](std::size_t t) { return !mask[t]; }, [&mask, T](std::size_t q) { return !mask[T + q]; });
    log << "Removed " << removedTriangles << " / " << T << " triangles and " << removedQuads << " / " << Q << " quads ";
    log.Write();
    return removedTriangles + removedQuads;
}

std::size_t AnyMesh::RemoveSmallFaces(double minArea) {
    TimedLog log;
    // The cross product of two triangle edges is twice the area long, so its square is compared
    // with 4 * minArea², which saves a root. For minArea 0.5 the threshold is 1: a right triangle
    // with legs of 1 reaches exactly 1 and goes, as the test is strict.
    const double threshold = minArea < 0 ? 0.0 : 4.0 * minArea * minArea;
    const std::size_t n = positions.size();
    const std::size_t T = triangles.size();
    const std::size_t Q = quads.size();
    // The index test stands first in both predicates, so positions is never read out of range. A
    // NaN coordinate that reaches the squared norm makes the comparison false, and the face is
    // removed.
    const auto [removedTriangles, removedQuads] = CompactFaces(
        *this,
        [&](std::size_t t) {
            const auto& f = triangles[t];
            return CornersBelow(f, n) &&
                   VectorMath::SquaredNorm(VectorMath::TriangleCross(positions[f[0]], positions[f[1]], positions[f[2]])) >
                       threshold;
        },
        [&](std::size_t q) { return CornersBelow(quads[q], n) && QuadHalvesSquared(positions, quads[q]) > threshold; });
    log << "Removed " << removedTriangles << " / " << T << " triangles and " << removedQuads << " / " << Q
        << " quads with minimal area " << minArea << " ";
    log.Write();
    return removedTriangles + removedQuads;
}

std::size_t AnyMesh::RemoveUnusedVertices() {
    TimedLog log;
    const std::size_t n = positions.size();
    const std::size_t removed = DropUnusedVertices(*this);
    log << "Removed " << removed << " / " << n << " unused vertices ";
    log.Write();
    return removed;
}

// The result is counted against one vertex per remaining face corner, not taken from
// DropUnusedVertices: 10 vertices with one triangle and one quad give 10 - 7 = 3. The subtraction
// is unsigned, so vertices must not be below the corner count.
std::size_t RemoveUnusedCorners(AnyMesh& mesh, std::size_t vertices) {
    TimedLog log;
    DropUnusedVertices(mesh);
    const std::size_t removed = vertices - (3 * mesh.TriangleCount() + 4 * mesh.QuadCount());
    log << "Removed " << removed << " / " << vertices << " unused vertices ";
    log.Write();
    return removed;
}

void AnyMesh::Serialize() {
    if (!quads.empty()) {
        KOR_THROW("Not implemented.");
    }
    const std::size_t T = triangles.size();
    // All presence flags are fixed here, because the first assignment to positions already changes
    // the length they are measured against.
    const bool hasNormals = HasNormals();
    const bool hasColors = HasColors();
    const bool hasUVs = HasUVs();
    const bool hasFaceNormals = T > 0 && faceNormals.size() == T;
    const bool hasFaceUVs = T > 0 && faceUVs.size() == 3 * T;

    // Looks up each corner through the old indices and returns a new array, so triangles must stay
    // untouched until every attribute is unrolled. Triangles {0, 1, 2} and {0, 2, 3} turn 4
    // entries into 6, with 0 and 2 copied twice.
    const auto perCorner = [this, T](const auto& source) {
        std::remove_const_t<std::remove_reference_t<decltype(source)>> result(3 * T);
        for (std::size_t t = 0; t < T; ++t) {
            for (std::size_t k = 0; k < 3; ++k) {
                result[3 * t + k] = source[triangles[t][k]];
            }
        }
        return result;
    };
    positions = perCorner(positions);
    if (hasColors) {
        colors = perCorner(colors);
    }
    // Face normals win over vertex normals: once no vertex is shared, they fit in the per-vertex
    // array without loss, and the per-face copy is dropped.
    if (hasFaceNormals) {
        // Each new vertex carries the normal of the one triangle that owns it.
        normals.resize(3 * T);
        for (std::size_t i = 0; i < 3 * T; ++i) {
            normals[i] = faceNormals[i / 3];
        }
        faceNormals.clear();
    } else if (hasNormals) {
        normals = perCorner(normals);
    }
    // Face UVs are already stored in corner order, which is the new vertex order, so the array is
    // moved over as it is.
    if (hasFaceUVs) {
        uvs = std::move(faceUVs);
        faceUVs.clear();
    } else if (hasUVs) {
        uvs = perCorner(uvs);
    }
    // Comes last, since it overwrites the old indices that perCorner reads.
    for (std::uint32_t t = 0; t < T; ++t) {
        triangles[t] = {3 * t, 3 * t + 1, 3 * t + 2};
    }
}

} // namespace Kor::Geometry
