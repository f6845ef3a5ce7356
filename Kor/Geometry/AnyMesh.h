#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Core/RigidTransform.h"

namespace Kor::Geometry {

// The light mesh record that scans, imports, merges and sampled point sets travel in. One record
// can be a point set, a triangle mesh, a quad mesh or a mix, with optional per-vertex and
// per-face attributes. An optional array counts as present only when its length matches (see
// the Has... members); any other length counts as absent.
//
// Faces are numbered triangles first (face T + q is quad q), and face corners likewise
// (triangle t owns corners 3t..3t+2, quad q owns 3T + 4q..3T + 4q + 3).
struct AnyMesh {
    using Vector3 = std::array<float, 3>;
    using Vector2 = std::array<float, 2>;
    using Triangle = std::array<std::uint32_t, 3>;
    using Quad = std::array<std::uint32_t, 4>;

    std::vector<Vector3> positions;
    std::vector<Vector3> normals;      // unit length, one per vertex
    std::vector<Vector3> colors;       // r, g, b in [0, 1]
    std::vector<Vector2> uvs;          // one per vertex, in [0, 1]
    std::vector<Triangle> triangles;
    std::vector<Quad> quads;
    std::vector<Vector3> faceNormals;  // one per face
    std::vector<Vector2> faceUVs;      // one per face corner
    std::string texture;               // texture image path; empty without texture

    std::size_t TriangleCount() const { return triangles.size(); }
    std::size_t QuadCount() const { return quads.size(); }
    std::size_t FaceCount() const { return triangles.size() + quads.size(); }

    bool HasNormals() const { return !positions.empty() && normals.size() == positions.size(); }
    bool HasColors() const { return !positions.empty() && colors.size() == positions.size(); }
    bool HasUVs() const { return !positions.empty() && uvs.size() == positions.size(); }
    bool HasFaceNormals() const { return FaceCount() > 0 && faceNormals.size() == FaceCount(); }
    bool HasFaceUVs() const {
        return FaceCount() > 0 && faceUVs.size() == TriangleCount() * 3 + QuadCount() * 4;
    }

    // Throws on the first broken invariant of a valid mesh; never changes the mesh.
    void Check() const;
    // Empties every array and the texture path; storage stays allocated.
    void Clear();

    Vector3 PositionMean() const;
    std::vector<float> FaceAreas() const;
    // Whether some face has an area not larger than minArea (a negative minimum counts as 0).
    bool HasSmallFaces(double minArea) const;
    void Transform(const RigidTransform& transform);
    void Scale(double factor);
    std::pair<Vector3, Vector3> AxisAlignedBoundingBox() const;

    // Editing.
    void Triangulate();
    // Pairs consecutive triangles back into quads; with an odd count the last stays a triangle.
    void UndoTriangulate();
    AnyMesh& operator+=(const AnyMesh& other);
    void ComputeFaceNormals();
    void ComputeVertexNormals();
    std::size_t RemoveFaces(const std::vector<bool>& mask);
    std::size_t RemoveSmallFaces(double minArea);
    std::size_t RemoveUnusedVertices();
    // Gives every triangle three consecutive vertices of its own (for flat buffers).
    void Serialize();

    // The native mesh file: a short text header and every array as it lies in memory. Write
    // replaces the file atomically (flushed to the disk unless it is a scratch file that is not
    // durable); Read replaces the contents of this mesh.
    void Write(const std::string& path, bool durable = true) const;
    void Read(const std::string& path);

    // Welding; both return the number of vertices removed.
    std::size_t ShareSimilarVertices(double tolerance);
    std::size_t MergeCloseVertices(double radius);

    // Random points on the triangles, with normals when the mesh has vertex or face normals.
    AnyMesh SamplePointsWeighted(std::uint64_t count, const std::vector<float>& weights) const;
    AnyMesh SamplePointsUniformly(std::uint64_t count) const;
};

bool operator==(const AnyMesh& a, const AnyMesh& b);
bool operator!=(const AnyMesh& a, const AnyMesh& b);

} // namespace Kor::Geometry
