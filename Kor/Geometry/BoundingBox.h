#pragma once

#include <array>
#include <vector>

#include <Eigen/Core>

namespace Kor::Geometry {

// The box reported around a set of points: axis-aligned, or the oriented box of least volume
// among those aligned with a face of the points' convex hull.
struct BoundingBox {
    BoundingBox(const std::vector<Eigen::Vector3d>& points, bool axisAligned);

    std::array<double, 3> center{0, 0, 0};
    std::array<double, 3> size{0, 0, 0};       // full edge lengths along the box's own axes
    std::array<double, 9> rotation{0, 0, 0, 0, 0, 0, 0, 0, 0};  // row-major; the columns are the axes
};

} // namespace Kor::Geometry
