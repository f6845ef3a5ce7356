/*
 * Validates, compares, measures and transforms a mesh of triangles and quads. Check asserts sizes,
 * value ranges and index bounds; the area methods index positions directly without testing, so the
 * indices must already be valid when they run. Areas come from cross products, with a quad split
 * along its q0-q2 diagonal.
 */
#include "Kor/Geometry/AnyMesh.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/TimedLog.h"
#include "Kor/Geometry/VectorMath.h"

namespace Kor::Geometry {

namespace {

template <std::size_t N>
bool IsFinite(const std::array<float, N>& v) {
    for (const float x : v) {
        // The negated comparison also rejects NaN, for which a plain "greater than" test would be
        // false.
        if (!(std::fabs(x) <= FLT_MAX)) {
            return false;
        }
    }
    return true;
}

bool IsNormalized(const AnyMesh::Vector3& v) {
    const float squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // The tolerance applies to the squared length, so the length may be off by about 5e-6:
    // 1.000004 passes (squared 1.000008), 1.00001 fails (squared 1.00002).
    return std::fabs(static_cast<double>(squared) - 1.0) < 1e-5;
}

template <std::size_t N>
bool IsInRange(const std::array<float, N>& v, float low, float high) {
    for (const float x : v) {
        if (!(x >= low && x <= high)) {
            return false;
        }
    }
    return true;
}

void CheckUnitVectors(const std::vector<AnyMesh::Vector3>& vectors) {
    for (const auto& n : vectors) {
        KOR_ASSERT(IsFinite(n));
        KOR_ASSERT(IsNormalized(n));
    }
}

void CheckTextureCoordinates(const std::vector<AnyMesh::Vector2>& coordinates) {
    for (const auto& uv : coordinates) {
        KOR_ASSERT(IsInRange(uv, 0.0f, 1.0f));
    }
}

template <typename T, std::size_t N>
bool EqualArrays(const std::vector<std::array<T, N>>& a, const std::vector<std::array<T, N>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t k = 0; k < N; ++k) {
            // Exact comparison: 0.0 equals -0.0, and a mesh holding NaN differs even from itself.
            if (!(a[i][k] == b[i][k])) {
                return false;
            }
        }
    }
    return true;
}

// The cross product of two edges is twice the triangle's area long, so this is four times the
// squared area. Legs of 3 and 4 give 12, squared 144, and an area of 0.5 * sqrt(144) = 6.
double TriangleDoubleAreaSquared(const std::vector<AnyMesh::Vector3>& p, const AnyMesh::Triangle& t) {
    return VectorMath::SquaredNorm(VectorMath::TriangleCross(p[t[0]], p[t[1]], p[t[2]]));
}

} // namespace

void AnyMesh::Check() const {
    for (const auto& p : positions) {
        KOR_ASSERT(IsFinite(p));
    }
    // Normals are optional, but when present there must be one per vertex; colors and uvs follow
    // the same rule.
    if (!normals.empty()) {
        KOR_ASSERT(normals.size() == 0 || normals.size() == positions.size());
        CheckUnitVectors(normals);
    }
    if (!colors.empty()) {
        KOR_ASSERT(colors.size() == 0 || colors.size() == positions.size());
        for (const auto& c : colors) {
            KOR_ASSERT(IsInRange(c, 0.0f, 1.0f));
        }
    }
    if (!uvs.empty()) {
        KOR_ASSERT(uvs.size() == 0 || uvs.size() == positions.size());
        CheckTextureCoordinates(uvs);
    }
    if (!faceNormals.empty()) {
        KOR_ASSERT(faceNormals.size() == 0 || faceNormals.size() == FaceCount());
        CheckUnitVectors(faceNormals);
    }
    if (!faceUVs.empty()) {
        // Face texture coordinates are stored per corner: 2 triangles and 1 quad need 2 * 3 + 4 =
        // 10.
        KOR_ASSERT(faceUVs.size() == 0 || faceUVs.size() == (TriangleCount() * 3 + QuadCount() * 4));
        CheckTextureCoordinates(faceUVs);
    }
    const auto positionCount = static_cast<std::uint32_t>(positions.size());
    for (const auto& [t0, t1, t2] : triangles) {
        KOR_ASSERT((t0 < positionCount) && (t1 < positionCount) && (t2 < positionCount));
        // A repeated index would collapse the triangle to a line or a point.
        KOR_ASSERT((t0 != t1) && (t0 != t2) && (t1 != t2));
    }
    for (const auto& [q0, q1, q2, q3] : quads) {
        KOR_ASSERT((q0 < positionCount) && (q1 < positionCount) && (q2 < positionCount) && (q3 < positionCount));
        KOR_ASSERT((q0 != q1) && (q0 != q2) && (q0 != q3) && (q1 != q2) && (q1 != q3));
    }
    const bool hasUVs = HasUVs() || HasFaceUVs();
    const bool hasTexture = !texture.empty();
    KOR_ASSERT(hasUVs == hasTexture);
}

// Order counts: the same surface with its vertices or faces listed differently is unequal.
bool operator==(const AnyMesh& a, const AnyMesh& b) {
    return EqualArrays(a.positions, b.positions) && EqualArrays(a.normals, b.normals) &&
           EqualArrays(a.colors, b.colors) && EqualArrays(a.uvs, b.uvs) &&
           EqualArrays(a.triangles, b.triangles) && EqualArrays(a.quads, b.quads) &&
           EqualArrays(a.faceNormals, b.faceNormals) && EqualArrays(a.faceUVs, b.faceUVs) &&
           a.texture == b.texture;
}

bool operator!=(const AnyMesh& a, const AnyMesh& b) { return !(a == b); }

void AnyMesh::Clear() {
    positions.clear();
    normals.clear();
    colors.clear();
    uvs.clear();
    triangles.clear();
    quads.clear();
    faceNormals.clear();
    faceUVs.clear();
    texture.clear();
}

// The cv::Mat wraps the vector's memory without copying, as one 3-channel float element per row.
// The const_cast only serves Mat's non-const pointer; cv::mean just reads.
AnyMesh::Vector3 AnyMesh::PositionMean() const {
    // An empty mesh gives OpenCV's mean of an empty matrix: zero.
    const cv::Mat view(static_cast<int>(positions.size()), 1, CV_32FC3,
                       const_cast<Vector3*>(positions.data()));
    const cv::Scalar mean = cv::mean(view);
    return {static_cast<float>(mean[0]), static_cast<float>(mean[1]), static_cast<float>(mean[2])};
}

std::vector<float> AnyMesh::FaceAreas() const {
    TimedLog log;
    std::vector<float> areas;
    areas.reserve(FaceCount());
    // Triangles come first, so the area of quad i is at triangles.size() + i.
    for (const auto& t : triangles) {
        areas.push_back(static_cast<float>(0.5 * std::sqrt(TriangleDoubleAreaSquared(positions, t))));
    }
    for (const auto& q : quads) {
        // The split is exact for a flat quad whose q0-q2 diagonal lies inside it; a unit square
        // gives 0.5 * (1 + 1) = 1.
        const double first = std::sqrt(TriangleDoubleAreaSquared(positions, {q[0], q[1], q[2]}));
        const double second = std::sqrt(TriangleDoubleAreaSquared(positions, {q[0], q[2], q[3]}));
        areas.push_back(static_cast<float>(0.5 * (first + second)));
    }
    log << "Computed " << FaceCount() << " face areas ";
    log.Write();
    return areas;
}

bool AnyMesh::HasSmallFaces(double minArea) const {
    // Scaled to match the squared double area of a triangle, which spares a square root: minArea
    // 0.5 gives 1. A negative minArea is taken as 0, since squaring would turn it into a positive
    // limit.
    const double threshold = minArea < 0 ? 0.0 : 4.0 * minArea * minArea;
    for (const auto& t : triangles) {
        if (TriangleDoubleAreaSquared(positions, t) <= threshold) {
            return true;
        }
    }
    for (const auto& q : quads) {
        if (TriangleDoubleAreaSquared(positions, {q[0], q[1], q[2]}) +
                TriangleDoubleAreaSquared(positions, {q[0], q[2], q[3]}) <=
            threshold) {
            return true;
        }
    }
    return false;
}

void AnyMesh::Transform(const RigidTransform& transform) {
    const cv::Matx33d& R = transform.rotation;
    const cv::Vec3d& t = transform.translation;
    const auto apply = [&R](const Vector3& v, const cv::Vec3d& offset) {
        const cv::Vec3d result = R * cv::Vec3d(v[0], v[1], v[2]) + offset;
        return Vector3{static_cast<float>(result[0]), static_cast<float>(result[1]),
                       static_cast<float>(result[2])};
    };
    for (auto& p : positions) {
        p = apply(p, t);
    }
    for (auto& n : normals) {
        // Directions are turned but not shifted; a rotation keeps their unit length.
        n = apply(n, cv::Vec3d(0, 0, 0));
    }
    for (auto& n : faceNormals) {
        n = apply(n, cv::Vec3d(0, 0, 0));
    }
}

void AnyMesh::Scale(double factor) {
    const float scale = static_cast<float>(factor);
    // Tested after rounding to float, so a factor such as 1.00000001 also returns early.
    if (scale == 1.0f) {
        return;
    }
    for (auto& p : positions) {
        p = {p[0] * scale, p[1] * scale, p[2] * scale};
    }
}

std::pair<AnyMesh::Vector3, AnyMesh::Vector3> AnyMesh::AxisAlignedBoundingBox() const {
    // Starts inverted so that the first position replaces both corners. An empty mesh returns this
    // box with minimum above maximum, which callers must expect; a NaN coordinate fails both
    // comparisons and is ignored.
    Vector3 minimum{FLT_MAX, FLT_MAX, FLT_MAX};
    Vector3 maximum{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const auto& p : positions) {
        for (int k = 0; k < 3; ++k) {
            minimum[k] = std::min(minimum[k], p[k]);
            maximum[k] = std::max(maximum[k], p[k]);
        }
    }
    return {minimum, maximum};
}

} // namespace Kor::Geometry
