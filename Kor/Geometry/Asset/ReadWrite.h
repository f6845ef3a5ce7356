#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/matx.hpp>

#include "Kor/Geometry/Asset/Format.h"

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Geometry {
struct AnyMesh;
class Mesh;
class PointCloud;
}

namespace Kor::Geometry::Asset {

// Whole-file writing by the path's extension: PLY and XYZ with the library's own writers, the
// other formats through assimp. An extension outside the format table fails before anything is
// written. The flags choose what of a mesh goes into the file.

// Null pointers mark absent arrays (see WritePLY).
void Write(const std::string& path, std::uint64_t vertexCount, std::uint64_t triangleCount, std::uint64_t quadCount,
           const float* positions, const float* normals, const float* colors, const float* uvs,
           const std::uint32_t* triangles, const std::uint32_t* quads, const float* triangleNormals,
           const float* triangleUVs, const float* quadNormals, const float* quadUVs, const std::string& texture);
// Empty vectors mark absent arrays.
void Write(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
           const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
           const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
           const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture);
void Write(const std::string& path, const PointCloud& cloud, bool normals, bool colors);
void Write(const std::string& path, const Mesh& mesh, bool normals, bool colors, bool faces, bool textures);
// A PLY file of that name in the folder held open (see WritePLY); other formats are refused.
void Write(const FileSystem::FolderHandle& folder, const std::string& name, const Mesh& mesh, bool normals, bool colors,
           bool faces, bool textures);
void Write(const std::string& path, const AnyMesh& mesh, bool normals, bool colors, bool faces, bool textures);
// One mesh is written as the single-mesh writer does; several go through an Exporter.
void Write(const std::string& path, const std::vector<Mesh>& meshes, bool normals, bool colors, bool faces,
           bool textures);

// The exporter for a path's format, with the flags it takes.
std::unique_ptr<Exporter> CreateExporter(const std::string& path, bool normals, bool colors, bool faces,
                                         bool textures);

// Reads every mesh of a file: ".xyz" with the XYZ reader, everything else through assimp.
void Read(const std::string& path, std::vector<AnyMesh>& meshes);

} // namespace Kor::Geometry::Asset
