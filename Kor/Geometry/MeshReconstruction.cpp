/*
 * Builds meshes from point clouds, simplifies and smooths them, removes vertices, splits shared
 * ones, samples points and merges two meshes. The heavy work is Open3D's: several methods check
 * their arguments, call the base class, tidy the normals where needed and log the counts. Those
 * that wrap a plain Open3D mesh return it with empty uvs and texture, while SerializeVertices
 * fills a Mesh field by field. Removal by mask edits the mesh in place and keeps matching uvs in
 * step with the vertices.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/TimedLog.h"

namespace Kor::Geometry {

namespace {

// Open3D's reconstruction and decimation leave triangle normals that nothing keeps up to date;
// the system works with normalised vertex normals instead.
void UseVertexNormalsOnly(open3d::geometry::TriangleMesh& mesh) {
    // Open3D derives vertex normals from triangle normals and stores the latter on the way, so the
    // clear has to come second. The argument true asks for unit length.
    mesh.ComputeVertexNormals(true);
    mesh.triangle_normals_.clear();
}

// Open3D's Poisson reconstruction works in float and, given a width, doubles its octree's
// resolution until the cells are that narrow: an extent or a ratio that is not finite in float
// makes that loop run forever, and a deep tree cannot be held in memory. Such input is refused
// before the call. 2^16 cells along the largest side lies far beyond any merge that completes.
constexpr int maximumPoissonDepth = 16;

// The largest extent of the points along an axis, as float arithmetic gives it.
float LargestExtent(const PointCloud& cloud) {
    float lower[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    float upper[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    for (const auto& point : cloud.points_) {
        for (int i = 0; i < 3; ++i) {
            // Tested before the cast, since converting a double beyond float's range is undefined.
            // The negated form refuses NaN as well; 1e39 is refused because FLT_MAX is about
            // 3.4e38.
            if (!(std::fabs(point[i]) <= FLT_MAX)) {
                KOR_THROW("Cannot create a Poisson surface.  A point lies beyond the range of float coordinates.");
            }
            const auto value = static_cast<float>(point[i]);
            lower[i] = std::min(lower[i], value);
            upper[i] = std::max(upper[i], value);
        }
    }
    float largest = 0;
    // An empty cloud skips the loop and yields 0: its untouched bounds would give -FLT_MAX -
    // FLT_MAX, minus infinity, and be refused as too wide.
    for (int i = 0; !cloud.points_.empty() && i < 3; ++i) {
        const float extent = upper[i] - lower[i];
        // Both ends can fit while their difference does not: from -3e38 to 3e38 the extent is
        // 6e38, which overflows to infinity.
        if (!std::isfinite(extent)) {
            KOR_THROW("Cannot create a Poisson surface.  The points spread wider than float coordinates can hold.");
        }
        largest = std::max(largest, extent);
    }
    return largest;
}

void CheckPoissonOctree(const PointCloud& cloud, int depth, float width, float scale) {
    if (!(scale > 0) || !std::isfinite(scale)) {
        KOR_THROW("Cannot create a Poisson surface.  The scale must be a positive finite number.");
    }
    const float cube = LargestExtent(cloud) * scale;
    if (!std::isfinite(cube)) {
        KOR_THROW("Cannot create a Poisson surface.  The scaled extent of the points is beyond float coordinates.");
    }
    if (!std::isfinite(width)) {
        KOR_THROW("Cannot create a Poisson surface.  The octree width must be a finite number.");
    }
    // The value is a number of cells along the cube's side, and a positive width takes precedence
    // over depth. An extent of 10 with scale 1.1 and width 0.01 needs 1100 cells and passes; width
    // 0.0001 needs 110000, more than 65536, and is refused. Depth 8 without a width gives 256.
    const float levels = width > 0 ? cube / width : std::ldexp(1.0f, depth);
    if (!(levels <= std::ldexp(1.0f, maximumPoissonDepth))) {
        KOR_THROW("Cannot create a Poisson surface.  The octree would need more than " +
                  std::to_string(maximumPoissonDepth) + " levels.");
    }
}

} // namespace

Mesh Mesh::CreateWithPoisson(const PointCloud& cloud, int depth, float width, float scale, bool linearFit,
                             int threadCount) {
    KOR_ASSERT((depth > 1) || (width > 0));
    // Has to run before the Open3D call, which may not return for input that this refuses.
    CheckPoissonOctree(cloud, depth, width, scale);
    TimedLog log;
    auto [mesh, densities] = open3d::geometry::TriangleMesh::CreateFromPointCloudPoisson(
        cloud, static_cast<std::size_t>(depth), width, scale, linearFit, threadCount);
    mesh->vertex_colors_.clear();
    UseVertexNormalsOnly(*mesh);
    log << "Poisson meshing: " << mesh->triangles_.size() << " triangles from " << cloud.Size() << " points ";
    log.Write();
    return Mesh(std::move(*mesh));
}

Mesh Mesh::CreateWithBallPivoting(const PointCloud& cloud, const std::vector<double>& radii) {
    TimedLog log;
    auto mesh = open3d::geometry::TriangleMesh::CreateFromPointCloudBallPivoting(cloud, radii);
    UseVertexNormalsOnly(*mesh);
    log << "Ball pivoting meshing: " << mesh->triangles_.size() << " triangles from " << cloud.Size() << " points ";
    log.Write();
    return Mesh(std::move(*mesh));
}

Mesh Mesh::SimplifyQuadricDecimation(int triangleCount, double maximumMergeDistance, double boundaryWeight) const {
    if (triangleCount <= 0) {
        KOR_THROW("Cannot simplify the mesh with quadratic decimation. The triangle count must be positive.");
    }
    // The negated comparisons here and below refuse NaN, which x <= 0 would let through. Infinity
    // passes and so sets no limit on merging.
    if (!(maximumMergeDistance > 0)) {
        KOR_THROW("Cannot simplify the mesh with quadratic decimation. The maximum merge distance must be positive.");
    }
    if (!(boundaryWeight > 0)) {
        KOR_THROW("Cannot simplify the mesh with quadratic decimation. The boundary weight must be positive.");
    }
    TimedLog log;
    // The base class must be named: the unqualified call would find this method again and recurse
    // without end.
    auto result = TriangleMesh::SimplifyQuadricDecimation(triangleCount, maximumMergeDistance, boundaryWeight);
    UseVertexNormalsOnly(*result);
    log << "Mesh quadratic decimation [triangleCount=" << triangleCount << ", maximumMergeDistance="
        << maximumMergeDistance << ", boundaryWeight=" << boundaryWeight << "] reduced triangles " << triangles_.size()
        << " to " << result->triangles_.size() << ". ";
    log.Write();
    return Mesh(std::move(*result));
}

Mesh Mesh::FilterSmoothTaubin(int iterations, double lambda, double mu) const {
    if (iterations <= 0) {
        KOR_THROW("Cannot smooth the mesh with Taubin filter. The number of iterations must be positive.");
    }
    if (!(lambda > 0)) {
        KOR_THROW("Cannot smooth the mesh with Taubin filter. The first laplacian smoothing parameter must be positive.");
    }
    // Each iteration smooths with lambda, which shrinks the shape, then with mu, which pushes it
    // back out, so mu may not be the weaker. lambda = 0.5 with mu = -0.53 passes; with mu = -0.4
    // it is refused, as 0.5 > 0.4.
    if (!(mu < 0) || lambda > -mu) {
        KOR_THROW("Cannot smooth the mesh with Taubin filter. The second laplacian smoothing parameter must be "
                  "negative and its magnitude greater or equal to the first laplacian smoothing parameter.");
    }
    TimedLog log;
    auto result = TriangleMesh::FilterSmoothTaubin(iterations, lambda, mu, FilterScope::All);
    log << "Taubin smoothing: vertices=" << vertices_.size() << " faces=" << triangles_.size()
        << " iterations=" << iterations << " lamda=" << lambda << ", mu=" << mu << " ";
    log.Write();
    return Mesh(std::move(*result));
}

void Mesh::RemoveVerticesByMask(const std::vector<bool>& mask) {
    if (mask.size() != vertices_.size()) {
        KOR_THROW("Cannot remove mesh vertices by mask.  The mask has a different size than the vertices: [" +
                  std::to_string(mask.size()) + ", " + std::to_string(vertices_.size()) + "].");
    }
    // Must precede the base call: that shrinks vertices_, and once every vertex is gone the test
    // here would fail and leave old coordinates behind. A uvs of another size cannot be matched to
    // the mask and stays as it is.
    if (!vertices_.empty() && uvs.size() == mask.size()) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < uvs.size(); ++i) {
            if (!mask[i]) {
                // Compacts in place: kept never passes i, so no entry is overwritten before it is
                // read. The mask {false, true, false} turns a, b, c into a, c.
                uvs[kept++] = uvs[i];
            }
        }
        uvs.resize(kept);
    }
    TriangleMesh::RemoveVerticesByMask(mask);
}

void Mesh::RemoveUnreferencedVerticesSafe() {
    if (vertices_.empty()) {
        return;
    }
    std::vector<bool> unreferenced(vertices_.size(), true);
    for (const auto& triangle : triangles_) {
        for (int k = 0; k < 3; ++k) {
            unreferenced[triangle[k]] = false;
        }
    }
    if (std::find(unreferenced.begin(), unreferenced.end(), true) == unreferenced.end()) {
        return;
    }
    RemoveVerticesByMask(unreferenced);
    // Only true for uvs that did not match the vertices beforehand, since RemoveVerticesByMask
    // shrinks matching ones to the same length.
    if (uvs.size() > vertices_.size()) {
        LOG(WARNING) << "After removing unreferenced vertices, vertex UV count (" << uvs.size()
                     << ") is greater than vertex count (" << vertices_.size() << ").";
    }
}

Mesh Mesh::SerializeVertices() const {
    if (!HasVertices() || !HasTriangles()) {
        KOR_THROW("Cannot serialize triangle vertices.  There mesh must have both triangles and vertices.");
    }
    Mesh result;
    if (HasTriangleNormals()) {
        result.triangle_normals_ = triangle_normals_;
    }
    if (HasTriangleUvs()) {
        result.triangle_uvs_ = triangle_uvs_;
    }
    if (HasTriangleMaterialIds()) {
        result.triangle_material_ids_ = triangle_material_ids_;
    }
    // The path is carried over only when the file exists; a failed query makes HasTextureFile
    // throw, and with it this method.
    if (HasTextureFile()) {
        result.texture = texture;
    }
    if (HasMaterials()) {
        result.materials_ = materials_;
    }
    if (HasTextures()) {
        result.textures_ = textures_;
    }
    const bool hasNormals = HasVertexNormals();
    const bool hasColors = HasVertexColors();
    const int cornerCount = static_cast<int>(3 * triangles_.size());
    result.triangles_.resize(triangles_.size());
    result.vertices_.resize(cornerCount);
    if (hasNormals) {
        result.vertex_normals_.resize(cornerCount);
    }
    if (hasColors) {
        result.vertex_colors_.resize(cornerCount);
    }
    // Per-vertex coordinates become per-corner ones only when the mesh has no per-corner set
    // already, which was copied above. result.uvs stays empty either way.
    const bool uvsFromVertices = HasVertexUVs() && !HasTriangleUvs();
    if (uvsFromVertices) {
        result.triangle_uvs_.resize(cornerCount);
    }
    for (std::size_t i = 0; i < triangles_.size(); ++i) {
        const int first = static_cast<int>(3 * i);
        // Corners are numbered in order, so triangles (0, 1, 2) and (2, 1, 3) become (0, 1, 2) and
        // (3, 4, 5): 4 vertices grow to 6, and new vertex 3 is a copy of old vertex 2.
        result.triangles_[i] = Eigen::Vector3i(first, first + 1, first + 2);
        for (int j = 0; j < 3; ++j) {
            const int corner = triangles_[i][j];
            result.vertices_[first + j] = vertices_[corner];
            if (hasNormals) {
                result.vertex_normals_[first + j] = vertex_normals_[corner];
            }
            if (hasColors) {
                result.vertex_colors_[first + j] = vertex_colors_[corner];
            }
            if (uvsFromVertices) {
                result.triangle_uvs_[first + j] = Eigen::Vector2d(uvs[corner][0], uvs[corner][1]);
            }
        }
    }
    return result;
}

PointCloud Mesh::SamplePointsUniformly(std::uint64_t count, bool useTriangleNormal) const {
    TimedLog log;
    // Open3D's sampler is not const: it adds triangle normals when it needs them and they are
    // missing. Then it samples a copy, so that this mesh stays as it is; otherwise it changes
    // nothing and samples this mesh.
    std::shared_ptr<open3d::geometry::PointCloud> cloud;
    if (useTriangleNormal && !HasTriangleNormals()) {
        open3d::geometry::TriangleMesh copy(*this);
        cloud = copy.SamplePointsUniformly(count, useTriangleNormal);
    } else {
        cloud = const_cast<Mesh*>(this)->TriangleMesh::SamplePointsUniformly(count, useTriangleNormal);
    }
    log << "Sample " << count << " points uniformly from " << triangles_.size() << " triangles. ";
    log.Write();
    return PointCloud(std::move(*cloud));
}

Mesh Merge(const Mesh& a, const Mesh& b, double distance) {
    if (const Mesh* unchanged = Open3DHelpers::TrivialMergeResult(a, b)) {
        return *unchanged;  // keeps the texture coordinates and the texture path
    }
    TimedLog log;
    // The cast selects Open3D's own addition, whose plain mesh has no uvs or texture; the merged
    // result therefore starts without them.
    open3d::geometry::TriangleMesh sum = static_cast<const open3d::geometry::TriangleMesh&>(a) + b;
    sum.MergeCloseVertices(distance);
    log << "Merge mesh with " << sum.vertices_.size() << " vertices and " << sum.triangles_.size() << "triangles. ";
    log.Write();
    return Mesh(std::move(sum));
}

} // namespace Kor::Geometry
