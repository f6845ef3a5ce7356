#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/matx.hpp>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ChildProcess.h"
#include "Kor/Geometry/Asset/Format.h"

struct aiMesh;
struct aiScene;

namespace Kor::Geometry::Asset {

// Import: one AnyMesh per mesh reference of the file's nodes, breadth first, in the file's own
// coordinates. assimp parses in a child process under the limits, so that a hostile file cannot
// take the caller down; a file that assimp refuses under its own extension is tried again as
// STL, as FBX, as GLB and without extension (under another name, no file is made). Texture
// paths are given as the file stores them.
void ReadAssimp(const std::string& path, std::vector<AnyMesh>& meshes);
void ReadAssimp(const std::string& path, std::vector<AnyMesh>& meshes, const ChildLimits& limits);

// One assimp mesh as an AnyMesh; faces with indices beyond the vertices are refused.
AnyMesh CreateMesh(const aiMesh& mesh, const aiScene& scene);

// Export of DAE, FBX, GLB, OBJ, STL (and PLY) files through assimp, written atomically.
void WriteAssimp(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
                 const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
                 const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
                 const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture);
void WriteAssimp(const std::string& path, std::uint32_t vertexCount, std::uint32_t triangleCount,
                 std::uint32_t quadCount, const std::string& texture, const float* positions, const float* normals,
                 const float* colors, const float* uvs, const std::uint32_t* triangles, const std::uint32_t* quads,
                 const float* triangleNormals, const float* triangleUVs, const float* quadNormals,
                 const float* quadUVs);

// Several meshes in one file, each with a material "Material_<i>" of its own.
class AssimpExporter : public Exporter {
public:
    AssimpExporter(bool normals, bool colors, bool faces, bool textures)
        : Exporter(normals, colors, faces, textures) {}
    ~AssimpExporter() override;
    AssimpExporter(const AssimpExporter&) = delete;
    AssimpExporter& operator=(const AssimpExporter&) = delete;

    void AddMesh(const Mesh& mesh) override;
    void AddMesh(Mesh&& mesh) override;
    void Write(const std::string& path) override;

private:
    std::vector<aiMesh*> m_meshes;
    std::vector<std::string> m_texturePaths;
};

} // namespace Kor::Geometry::Asset
