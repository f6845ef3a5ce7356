#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Sorn/Scan/Turntable.h"

namespace Kor::Geometry {
class PointCloud;
} // namespace Kor::Geometry

namespace Kor::Sorn {

// The most points a capture cloud keeps for the alignment of a turntable scan.
constexpr std::size_t maximumAlignmentPoints = 50000;

// The cloud itself when it holds at most maximumAlignmentPoints, else its voxel down-sample at
// the finest power-of-two voxel size (1 to 128) that brings it under that, or the coarsest.
Geometry::PointCloud LimitAlignmentPoints(const Geometry::PointCloud& cloud);

// Places the captures of a turntable scan in one frame: each starts from the turntable's
// placement at its angle (degrees), is matched by ICP to the next two captures within 90 degrees,
// and a pose graph settles all of them together. One transform per cloud; a capture without
// normals, or whose pairs all fail, keeps its turntable placement. Reports "Aligning scan <k>"
// for each capture.
std::vector<RigidTransform> AlignTurntableCaptures(const std::vector<Geometry::PointCloud>& clouds,
                                                   const std::vector<double>& angles, const Turntable& turntable,
                                                   const std::function<void(const std::string&)>& progress);

} // namespace Kor::Sorn
