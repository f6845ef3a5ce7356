#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/matx.hpp>

namespace Kor::Geometry {
class Mesh;
}

namespace Kor::Geometry::Asset {

// The arrays of a Mesh that a writer passes on for the four export flags; the others are empty.
struct MeshArrays {
    const std::vector<Eigen::Vector3d>& positions;
    const std::vector<Eigen::Vector3d>& normals;
    const std::vector<Eigen::Vector3d>& colors;
    const std::vector<cv::Vec2f>& uvs;
    const std::vector<Eigen::Vector3i>& triangles;
    const std::vector<Eigen::Vector2d>& triangleUVs;
    const std::string& texture;
};

// Texture data goes out only with faces, a texture file that exists and texture coordinates
// that fit the mesh in one of their two forms.
bool ExportsTexture(const Mesh& mesh, bool faces, bool textures);

MeshArrays SelectArrays(const Mesh& mesh, bool normals, bool colors, bool faces, bool textures);

} // namespace Kor::Geometry::Asset
