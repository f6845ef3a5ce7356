#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Geometry {
class Mesh;
class PointCloud;
} // namespace Kor::Geometry

namespace Kor::Geometry::FieldAligned {

// What the remeshing is asked for. The target edge length is scale when positive, otherwise
// derived from the surface area and faceCount, or else vertexCount, or else the input's vertex
// count. Requests are bounded before any work (see Remesh).
struct Parameters {
    std::int32_t rosy = 6;                 // rotation symmetry of the orientation field: 2, 4 or 6
    std::int32_t posy = 3;                 // 3 gives triangles, 4 quads
    float scale = 0.0f;                    // target edge length in the input's unit
    std::int32_t faceCount = 0;
    std::int32_t vertexCount = 0;
    float creaseAngleThreshold = -1.0f;    // degrees; negative: smooth normals without creases
    std::int32_t smoothIterations = 0;     // extra smoothing rounds of the extraction
    std::int32_t knnPoints = 10;           // neighbours per point of a cloud; not positive: 10
    bool extrinsicSmoothness = true;
    bool alignToBoundaries = false;        // meshes only
    bool pureQuad = false;                 // with posy 4: quads only
    bool deterministic = true;
};

bool operator==(const Parameters& a, const Parameters& b);
bool operator!=(const Parameters& a, const Parameters& b);

// Every key is written; reading starts from the defaults and changes nothing when it fails.
void to_json(nlohmann::json& target, const Parameters& parameters);
void from_json(const nlohmann::json& source, Parameters& parameters);

// The engine-side mesh: one column per face (3 or 4 rows) or per vertex (3 rows).
struct Mesh {
    Eigen::Matrix<std::uint32_t, Eigen::Dynamic, Eigen::Dynamic> faces;
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic> positions;
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic> normals;
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic> faceNormals;
    ~Mesh();
};

// Step text, step index from 0 and step count, reported before each step; an empty function
// reports nothing.
using Progress = std::function<void(const std::string& step, int index, int count)>;

// Remeshes a triangle mesh, or an oriented point cloud, into triangles (posy 3), a quad-dominant
// or a pure quad mesh (posy 4). A mesh without triangles is treated as a cloud of its vertices,
// which then need normals. Face indices are checked, and requests that would run without bound
// (face or vertex counts far beyond the input's, tiny edge lengths, huge neighbour or smoothing
// counts, unknown symmetries) are refused with a Kor::Exception before any work; an edge length so
// long that the surface collapses onto single points, leaving no face, is refused after it.
AnyMesh Remesh(const Geometry::Mesh& mesh, const Parameters& parameters, const Progress& progress = {});
AnyMesh Remesh(const PointCloud& cloud, const Parameters& parameters, const Progress& progress = {});

} // namespace Kor::Geometry::FieldAligned
