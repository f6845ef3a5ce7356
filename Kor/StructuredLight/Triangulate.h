#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::StructuredLight {

// 3D points of matched image positions (pixels, lens distortion not removed) of two calibrated
// cameras, into points, sized to the matches and in their order. The frame maps the result's
// coordinates into the cameras' world; the identity gives world coordinates. Each point is the
// image library's homogeneous solution (x, y, z, w) in single precision, divided by w in double.
void Triangulate(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                 const Kor::Camera& leftCamera, const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                 std::vector<cv::Vec3f>& points);

} // namespace Kor::StructuredLight
