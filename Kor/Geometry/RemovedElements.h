#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/matx.hpp>

namespace Kor::FileSystem {
class FolderHandle;
}

namespace Kor::Geometry {

// Consecutive old indices first .. first + count - 1.
struct IndexRun {
    std::int32_t first = 0;
    std::int32_t count = 0;
};

bool operator==(const IndexRun& a, const IndexRun& b);

// The number of indices that the runs stand for.
std::int64_t IndexCount(const std::vector<IndexRun>& runs);

// What one vertex removal took out of a mesh, in the mesh's numbering before the removal, so
// that it can be put back (undo) or taken out again (redo). Attribute arrays are empty when the
// mesh had no such attribute.
struct RemovedElements {
    struct Vertices {
        std::vector<IndexRun> indexes;
        std::vector<Eigen::Vector3d> points;
        std::vector<Eigen::Vector3d> normals;
        std::vector<Eigen::Vector3d> colors;
        std::vector<cv::Vec2f> uvs;
    } vertices;
    struct Triangles {
        std::vector<IndexRun> indexes;
        std::vector<Eigen::Vector3i> points;  // corner indices in the old vertex numbering
        std::vector<Eigen::Vector3d> normals;
        std::vector<Eigen::Vector2d> uvs;  // 3 per triangle
    } triangles;

    bool Empty() const { return vertices.indexes.empty() && triangles.indexes.empty(); }

    // Throws unless the runs are ascending, disjoint, non-negative and not empty.
    void CheckRuns() const;
    // Throws unless the runs are sound and every array holds one entry per named index (3 per
    // triangle for the triangle UVs), or none where an attribute is optional.
    void CheckConsistency() const;
};

bool operator==(const RemovedElements& a, const RemovedElements& b);

// A list of records as one binary file, written atomically; a damaged file is refused.
void WriteRemovedElements(const std::string& path, const std::vector<RemovedElements>& removed);
void ReadRemovedElements(const std::string& path, std::vector<RemovedElements>& removed);
// The same by the file's name in a folder held open, never through a link.
void WriteRemovedElements(const FileSystem::FolderHandle& folder, const std::string& name,
                          const std::vector<RemovedElements>& removed);
void ReadRemovedElements(const FileSystem::FolderHandle& folder, const std::string& name,
                         std::vector<RemovedElements>& removed);

} // namespace Kor::Geometry
