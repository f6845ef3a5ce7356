#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::StructuredLight {

// What Triangulate gives, each column (x, y, z, w) divided by its w in double precision, into
// points, sized to the matches and in their order: the same bits and the same log line, without
// the homogeneous image in between.
void TriangulateInBatches(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                          const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                          const Kor::RigidTransform& frame, std::vector<cv::Vec3f>& points);

} // namespace Kor::StructuredLight
