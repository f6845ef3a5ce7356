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

// A real shape that no one here modelled, read from a mesh file, upright in front of a rig (its
// y axis up becomes the rig's -y, its front faces the rig): the middle of its bounding box at
// centre, its largest side size units long.
TrueMesh PlacedMesh(const std::string& path, double size, const cv::Vec3d& centre);

void WriteOBJ(const std::string& path, const TrueMesh& mesh);

// CloudCompare's cloud-to-mesh distance of each point to the true mesh, from its command line on
// Qt's offscreen platform with a time-out; fails when CloudCompare is missing or gives no
// distance for some point.
std::vector<double> CloudCompareDistances(const std::vector<cv::Vec3d>& points, const TrueMesh& truth);

// The RMS of those distances.
double CloudCompareRMS(const std::vector<cv::Vec3d>& points, const TrueMesh& truth);

} // namespace Kor::Testing
