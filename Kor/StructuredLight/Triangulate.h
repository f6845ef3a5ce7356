#pragma once

#include <cstdint>
#include <functional>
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
// The same, handing every piece of matches [begin, end) to triangulated as soon as its points are
// in the list, on the thread that made them: work on the fresh points runs while other pieces are
// still triangulated. Pieces come in no set order and several at once.
void Triangulate(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                 const Kor::Camera& leftCamera, const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                 std::vector<cv::Vec3f>& points,
                 const std::function<void(std::uint64_t begin, std::uint64_t end)>& triangulated);

} // namespace Kor::StructuredLight
