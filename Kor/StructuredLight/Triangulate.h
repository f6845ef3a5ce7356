#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::StructuredLight {

// The 3D points of matched image positions (pixels, lens distortion not removed) of two
// calibrated cameras: a 4 x N CV_32F image whose column i holds the homogeneous point (x, y, z, w)
// of match i. The frame maps the result's coordinates into the cameras' world; the identity
// gives world coordinates.
cv::Mat Triangulate(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                    const Kor::Camera& leftCamera, const Kor::Camera& rightCamera, const Kor::RigidTransform& frame);

} // namespace Kor::StructuredLight
