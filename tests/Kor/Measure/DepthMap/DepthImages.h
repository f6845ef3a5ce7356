#pragma once

#include <functional>
#include <ostream>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "Kor/Core/Camera.h"

namespace Kor::Testing {

// A pinhole camera at eye looking at target, with image rows running along down.
Kor::Camera LookingCamera(const cv::Size& resolution, const cv::Vec2d& focalLength, const cv::Vec2d& principalPoint,
                          const cv::Vec3d& eye, const cv::Vec3d& target, const cv::Vec3d& down);

// A depth image of the camera's resolution from the depth of each pixel's ray (0: no hit).
cv::Mat DepthImage(const Kor::Camera& camera, const std::function<double(int x, int y)>& depth);

// How a rendered depth image agrees with a reference. An edge pixel is one whose 3 x 3
// neighbourhood in the reference holds a miss beside a hit or, where surfaces may hide one
// another, depths further apart than the jump ratio: there the answer turns on rounding at a
// silhouette or a fold.
struct DepthAgreement {
    int referenceHits = 0;
    int bothHit = 0;
    double largestRelativeError = 0;  // where both hit, away from edges
    int maskDifferences = 0;           // hit on one side only, away from edges
    int edgeDifferences = 0;           // hit on one side only or depths apart, at edges
};

DepthAgreement Compare(const cv::Mat& rendered, const cv::Mat& reference, double relativeTolerance,
                       double jumpRatio = 0.01);
std::ostream& operator<<(std::ostream& stream, const DepthAgreement& agreement);

} // namespace Kor::Testing
