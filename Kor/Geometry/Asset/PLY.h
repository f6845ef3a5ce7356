#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/matx.hpp>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Asset/Format.h"

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Geometry {
struct AnyMesh;
}

namespace Kor::Geometry::Asset {

// The one PLY dialect the system writes: binary little-endian, float32 positions, normals and
// texture coordinates, 8-bit colours, triangle and quad faces with int32 indices, optional face
// normals and per-corner texture coordinates, and the texture path in a "comment TextureFile"
// line. Files are written atomically.

// Null pointers mark absent arrays. Texture coordinates per face hold u, v for each corner.
void WritePLY(const std::string& path, std::uint64_t vertexCount, std::uint64_t triangleCount, std::uint64_t quadCount,
              const float* positions, const float* normals, const float* colors, const float* uvs,
              const std::uint32_t* triangles, const std::uint32_t* quads, const float* triangleNormals,
              const float* triangleUVs, const float* quadNormals, const float* quadUVs, const std::string& texture);
void WritePLY(const std::string& path, const AnyMesh& mesh);
// Without flushToDisk the file is complete under its name but may not be on the disk yet: writers
// of many files flush them all at once with FileSystem::FlushFileSystem before anyone relies on
// them.
void WritePLY(const std::string& path, const AnyMesh& mesh, bool flushToDisk);
// The same into the file of that name in the folder held open, as the form below writes it.
void WritePLY(const FileSystem::FolderHandle& folder, const std::string& name, const AnyMesh& mesh,
              bool flushToDisk = true);
// The arrays of a Mesh; empty vectors mark absent arrays. triangleUVs holds 3 entries per triangle.
void WritePLY(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
              const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
              const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
              const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture);
// The same into the file of that name in the folder held open, made there and renamed there without
// following a link (FileSystem::AtomicFile); the path that sentences and the texture's relative
// path go by is the folder's.
void WritePLY(const FileSystem::FolderHandle& folder, const std::string& name,
              const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector3d>& normals,
              const std::vector<Eigen::Vector3d>& colors, const std::vector<cv::Vec2f>& uvs,
              const std::vector<Eigen::Vector3i>& triangles, const std::vector<Eigen::Vector2d>& triangleUVs,
              const std::string& texture);

// The body size in bytes of the file written for these counts and attributes (header excluded),
// so that callers can check the free space first.
std::uint64_t PlySize(std::uint64_t vertexCount, std::uint64_t triangleCount, std::uint64_t quadCount, bool normals,
                      bool colors, bool uvs, bool faceNormals, bool faceUVs);

// Readers of the dialect above, which also take the usual other names and types for the same
// properties. Everything else is refused with a message; no count is trusted before it is
// checked against the file size, and no face index beyond the vertices is returned.

// Vertices only.
void ReadPLY(const std::string& path, std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector3d>& normals,
             std::vector<Eigen::Vector3d>& colors);
// The same from the file of that name in the folder held open, never through a link.
void ReadPLY(const FileSystem::FolderHandle& folder, const std::string& name, std::vector<Eigen::Vector3d>& positions,
             std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors);
// Triangle meshes; quads and face normals are refused.
void ReadPLY(const std::string& path, std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector3d>& normals,
             std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs, std::vector<Eigen::Vector3i>& triangles,
             std::vector<Eigen::Vector2d>& triangleUVs, std::string& texture);
// The same from the file of that name in the folder held open, never through a link.
void ReadPLY(const FileSystem::FolderHandle& folder, const std::string& name, std::vector<Eigen::Vector3d>& positions,
             std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs,
             std::vector<Eigen::Vector3i>& triangles, std::vector<Eigen::Vector2d>& triangleUVs, std::string& texture);
// The same from the file already open, which the reader takes over: a caller that checked what it
// opened reads the very file it checked. The path names it in messages and places a relative texture.
void ReadPLY(UniqueDescriptor file, const std::string& path, std::vector<Eigen::Vector3d>& positions,
             std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs,
             std::vector<Eigen::Vector3i>& triangles, std::vector<Eigen::Vector2d>& triangleUVs, std::string& texture);
// Everything the dialect holds. Without absoluteTexture the texture comment is kept as written.
void ReadPLY(const std::string& path, AnyMesh& mesh, bool absoluteTexture);
// The same from the file already open, which the reader takes over: a caller that checked where
// the file lies reads the very file it checked. The path names it in messages and places a
// relative texture.
void ReadPLY(UniqueDescriptor file, const std::string& path, AnyMesh& mesh, bool absoluteTexture);

} // namespace Kor::Geometry::Asset
