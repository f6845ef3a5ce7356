#pragma once

#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>

namespace Kor::Testing {

// A reference surface for measuring scans and meshes against.
struct TrueMesh {
    std::vector<cv::Vec3d> vertices;
    std::vector<cv::Vec3i> triangles;
};

// The mesh file's shape, centred, scaled to the size across its largest side, upright (its y
// axis up is the rig's -y) and moved to depth in front of the rig.
TrueMesh PlacedMesh(const std::string& path, double size, double depth);

void WriteOBJ(const std::string& path, const TrueMesh& mesh);

// CloudCompare's cloud-to-mesh distance of each point to the true mesh, from its command line on
// Qt's offscreen platform with a time-out; fails when CloudCompare is missing or gives no
// distance for some point.
std::vector<double> CloudCompareDistances(const std::vector<cv::Vec3d>& points, const TrueMesh& truth);

} // namespace Kor::Testing
