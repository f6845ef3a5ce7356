#include "Kor/StructuredLight/Triangulate.h"

#include <chrono>
#include <string>

#include <glog/logging.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::StructuredLight {

namespace {

std::vector<cv::Point2f> Normalized(const std::vector<cv::Point2f>& positions, const Kor::Camera& camera) {
    std::vector<cv::Point2f> normalized;
    cv::undistortPoints(positions, normalized, camera.CameraMatrix(), camera.distortion, cv::noArray(),
                        cv::noArray(), cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 1e-7));
    return normalized;
}

cv::Matx34d ProjectionMatrix(const Kor::Camera& camera, const Kor::RigidTransform& frame) {
    const Kor::RigidTransform pose = camera.WorldToCamera().Apply(frame);
    const cv::Matx33d& r = pose.rotation;
    const cv::Vec3d& t = pose.translation;
    return {r(0, 0), r(0, 1), r(0, 2), t[0], r(1, 0), r(1, 1), r(1, 2), t[1], r(2, 0), r(2, 1), r(2, 2), t[2]};
}

} // namespace

cv::Mat Triangulate(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                    const Kor::Camera& leftCamera, const Kor::Camera& rightCamera, const Kor::RigidTransform& frame) {
    const auto start = std::chrono::steady_clock::now();
    if (left.empty()) {
        KOR_THROW("Cannot triangulate points.  There are no point matches.");
    }
    if (left.size() != right.size()) {
        KOR_THROW("Cannot triangulate points.  The number of left and right projections do not match: [" +
                  std::to_string(left.size()) + ", " + std::to_string(right.size()) + "]");
    }
    cv::Mat points;
    cv::triangulatePoints(ProjectionMatrix(leftCamera, frame), ProjectionMatrix(rightCamera, frame),
                          Normalized(left, leftCamera), Normalized(right, rightCamera), points);
    if (points.type() != CV_32F) {
        points.convertTo(points, CV_32F);
    }
    LOG(INFO) << "Triangulate " << right.size() << " points [" << ElapsedMilliseconds(start) << " ms]";
    return points;
}

} // namespace Kor::StructuredLight
