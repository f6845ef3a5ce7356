#pragma once

#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>

namespace Kor::Testing {

// The triangles of a real shape as the truth that scans of it are measured against.
struct TrueMesh {
    std::vector<cv::Vec3d> vertices;
    std::vector<cv::Vec3i> triangles;
};

// A real shape that no one here modelled, read from a mesh file, upright in front of a rig (its
// y axis up becomes the rig's -y, its front faces the rig): the middle of its bounding box at
// centre, its largest side size units long.
TrueMesh PlacedMesh(const std::string& path, double size, const cv::Vec3d& centre);

void WriteOBJ(const std::string& path, const TrueMesh& mesh);

// The RMS of CloudCompare's cloud-to-mesh distances of the points to the true mesh, from its
// command line on Qt's offscreen platform; throws when CloudCompare is missing or fails.
double CloudCompareRMS(const std::vector<cv::Vec3d>& points, const TrueMesh& truth);

} // namespace Kor::Testing
