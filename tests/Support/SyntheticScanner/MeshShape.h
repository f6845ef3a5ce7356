#pragma once

#include <memory>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "Support/SyntheticScanner/Scene.h"

namespace Kor::Testing {

// A triangle mesh that rays hit, for scanning real shapes. Rays walk a uniform grid of cells
// over the mesh and test the triangles of each cell they cross. (Open3D 0.16's ray-casting
// scene, as packaged here, reports no hit for any ray; its distance queries do work.)
class MeshShape : public Shape {
public:
    MeshShape(std::vector<cv::Vec3d> vertices, std::vector<cv::Vec3i> triangles);
    ~MeshShape() override;

    double Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const override;
    // The distance of each point to the nearest point of the surface.
    std::vector<double> Distances(const std::vector<cv::Vec3d>& points) const;

private:
    double HitTriangle(int triangle, const cv::Vec3d& origin, const cv::Vec3d& direction) const;

    std::vector<cv::Vec3d> _vertices;
    std::vector<cv::Vec3i> _triangles;
    cv::Vec3d _low;
    cv::Vec3d _cellSize;
    cv::Vec3i _cells;
    std::vector<std::vector<int>> _cellTriangles;
};

} // namespace Kor::Testing
