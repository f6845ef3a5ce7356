#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <open3d/geometry/Image.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/RemovedElements.h"

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Geometry {

// Open3D's triangle mesh with per-vertex texture coordinates and the path of a texture image.
// Texture coordinates put (0, 0) at the lower left of the picture, so texture images are kept
// bottom row first, in red-green-blue order.
class Mesh : public open3d::geometry::TriangleMesh {
public:
    Mesh() = default;
    Mesh(open3d::geometry::TriangleMesh&& mesh) noexcept;
    Mesh(const open3d::geometry::TriangleMesh& mesh);
    Mesh(Mesh&& mesh) noexcept;
    Mesh(const Mesh& mesh);
    Mesh& operator=(open3d::geometry::TriangleMesh&& mesh) noexcept;
    Mesh& operator=(const open3d::geometry::TriangleMesh& mesh);
    Mesh& operator=(Mesh&& mesh) noexcept;
    Mesh& operator=(const Mesh& mesh);
    ~Mesh() override;

    // A mesh read from a file (see Read).
    explicit Mesh(const std::string& path, const open3d::io::ReadTriangleMeshOptions& options = {});
    // PLY files go through the library's own reader (Open3D reads what it refuses), both reading
    // the one file opened at the path; every other format through Open3D. The options apply to
    // Open3D's reader only.
    void Read(const std::string& path, const open3d::io::ReadTriangleMeshOptions& options = {});
    // A PLY file of that name in the folder held open, read through the library's own reader
    // from the file opened there without following a link, and failing as a read by the path does:
    // a file that cannot be opened fails "Cannot read mesh from file <path>.".
    void Read(const FileSystem::FolderHandle& folder, const std::string& name);
    // Writes the mesh in the format of the path's extension with the chosen attributes.
    void Write(const std::string& path, bool normals, bool colors, bool faces, bool textures) const;
    // Writes the mesh as a PLY file of that name into the folder held open, never through a link.
    void Write(const FileSystem::FolderHandle& folder, const std::string& name, bool normals, bool colors, bool faces,
               bool textures) const;

    bool HasVertexUVs() const { return uvs.size() == vertices_.size(); }

    // Vertices v become scale * (R v + t); vertex and triangle normals are rotated only.
    void Transform(const RigidTransform& transform, double scale);
    using open3d::geometry::TriangleMesh::Transform;

    // Whether the texture path names something that exists.
    bool HasTextureFile() const;
    void AddTexture(const cv::Mat& image);
    void RemoveEmptyTextures();
    // Removes the texture coordinates, the texture images and the texture path.
    void RemoveTexture();
    // Projects every vertex into the camera's image; v grows upward.
    void ComputeVertexUVs(const Camera& camera);

    // Conversions between Open3D images (RGB) and OpenCV images (BGR); flip turns the rows over.
    static cv::Mat CreateCvMat(const open3d::geometry::Image& image, bool flip);
    static open3d::geometry::Image CreateImage(const cv::Mat& image, bool flip);

    // Reconstruction and editing.
    static Mesh CreateWithPoisson(const PointCloud& cloud, int depth, float width, float scale, bool linearFit,
                                  int threadCount);
    static Mesh CreateWithBallPivoting(const PointCloud& cloud, const std::vector<double>& radii);
    Mesh SimplifyQuadricDecimation(int triangleCount, double maximumMergeDistance, double boundaryWeight) const;
    Mesh FilterSmoothTaubin(int iterations, double lambda, double mu) const;
    void RemoveVerticesByMask(const std::vector<bool>& mask);
    void RemoveUnreferencedVerticesSafe();
    // A copy in which every triangle corner has a vertex of its own.
    Mesh SerializeVertices() const;
    PointCloud SamplePointsUniformly(std::uint64_t count, bool useTriangleNormal) const;

    // Undoable vertex removal: removing by mask gives the record that undoes (InsertVertices)
    // and redoes (RemoveVertices with the record) it. Records are checked against the mesh
    // before anything changes.
    RemovedElements RemoveVertices(const std::vector<bool>& mask);
    void InsertVertices(const RemovedElements& removed);
    void RemoveVertices(RemovedElements& removed);

    std::vector<cv::Vec2f> uvs;
    std::string texture;
};

// a and b joined, with vertices closer than the distance merged.
Mesh Merge(const Mesh& a, const Mesh& b, double distance);

// Fails as a read of the PLY file at the path fails when the file cannot be opened for the error
// number: the library reader's refusal ("Cannot read from <path>: <cause>.") is logged at WARNING
// as "ReadPLY failed: " and its text, then "Cannot read mesh from file <path>." is thrown. For
// readers that reach the file's folder themselves and find no folder there.
[[noreturn]] void RefuseUnopenedMesh(const std::string& path, int error);

} // namespace Kor::Geometry
