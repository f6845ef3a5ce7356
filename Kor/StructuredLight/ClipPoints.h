#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "Kor/Core/RigidTransform.h"

namespace Kor::StructuredLight {

// Which side of a unit volume loses its points. The order is that of the protocol's
// point-clipping type strings, whose values are copied in unchanged.
enum class ClipType : std::int32_t {
    OutsideCube = 0,
    OutsideCylinder = 1,
    OutsideSphere = 2,
    InsideCube = 3,
    InsideCylinder = 4,
    InsideSphere = 5,
};

// One clipping region: the matrix maps world points, as columns (x, y, z, 1), into the
// coordinates of the unit cube |x|, |y|, |z| <= 1, the unit cylinder around z (height -1 to 1)
// or the unit sphere.
struct PointClippingParameters {
    PointClippingParameters();
    PointClippingParameters(ClipType type, const cv::Matx44d& transform);
    // A box, cylinder or ellipsoid given by its extents along the axes of the frame.
    PointClippingParameters(ClipType type, double minX, double maxX, double minY, double maxY, double minZ,
                            double maxZ, const Kor::RigidTransform& frame);

    ClipType type;
    cv::Matx44f transform;
};

// The world-to-unit-volume matrix of a volume with half sizes (hx, hy, hz) along its own axes,
// rotated by rotation and centred at centre. A degenerate volume (a half size of 0) gives the
// all-zero matrix, which ClipPoints treats as an empty volume.
cv::Matx44d PointClippingTransform(double hx, double hy, double hz, const cv::Matx33d& rotation,
                                   const cv::Vec3d& centre);
// The same for extents measured along the axes of the frame (rotation, translation).
cv::Matx44d PointClippingTransform(double minX, double maxX, double minY, double maxY, double minZ, double maxZ,
                                   const cv::Matx33d& rotation, const cv::Vec3d& translation);
cv::Matx44d PointClippingTransform(double minX, double maxX, double minY, double maxY, double minZ, double maxZ,
                                   const Kor::RigidTransform& frame);

// Turns the keep flag of every point the region removes to false and never turns one to true,
// so successive calls keep what every region keeps. A flag list of the wrong length is replaced
// by one that keeps every point. Points on the boundary are inside.
void ClipPoints(std::vector<bool>& keep, const std::vector<cv::Vec3f>& points, const cv::Matx44f& transform,
                ClipType type);
// Homogeneous points (x, y, z, w).
void ClipPoints(std::vector<bool>& keep, const std::vector<cv::Vec4f>& points, const cv::Matx44f& transform,
                ClipType type);

// Whether a point keeps its flag through ClipPoints with every region of the list, decided for
// the point alone: for work that goes through points piece by piece.
bool KeptByAll(const cv::Vec3f& point, const std::vector<PointClippingParameters>& regions);

// False for a type value outside the 6 known ones.
bool IsKnownClipType(ClipType type);

} // namespace Kor::StructuredLight
