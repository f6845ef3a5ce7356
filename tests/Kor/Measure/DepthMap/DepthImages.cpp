/*
 * Builds cameras and depth images for renderer tests and measures how far a rendered image departs
 * from a reference. Compare walks the reference pixel by pixel, asks IsEdge whether the pixel lies
 * at an edge, and books disagreements accordingly. It passes no verdict: callers set their own
 * limits on the figures in DepthAgreement.
 */
#include "DepthImages.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace Kor::Testing {

Kor::Camera LookingCamera(const cv::Size& resolution, const cv::Vec2d& focalLength, const cv::Vec2d& principalPoint,
                          const cv::Vec3d& eye, const cv::Vec3d& target, const cv::Vec3d& down) {
    const cv::Vec3d z = cv::normalize(target - eye);
    // With down (0, 1, 0) and z (0, 0, 1), x is (1, 0, 0) and y comes out as down again. down may
    // be oblique to the view, but parallel to it the cross product is zero and no rotation
    // results.
    const cv::Vec3d x = cv::normalize(down.cross(z));
    const cv::Vec3d y = z.cross(x);
    const cv::Matx33d cameraToWorld(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
    Kor::Camera camera;
    cv::Rodrigues(cameraToWorld, camera.rotation);
    camera.translation = eye;
    camera.resolution = resolution;
    camera.focalLength = focalLength;
    camera.principalPoint = principalPoint;
    return camera;
}

cv::Mat DepthImage(const Kor::Camera& camera, const std::function<double(int x, int y)>& depth) {
    cv::Mat image(camera.resolution, CV_32FC1);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            image.at<float>(y, x) = static_cast<float>(depth(x, y));
        }
    }
    return image;
}

namespace {

bool IsEdge(const cv::Mat& reference, int x, int y, double jumpRatio) {
    const float centre = reference.at<float>(y, x);
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            // Past the border the nearest pixel stands in, so the border alone makes no edge.
            const int nx = std::clamp(x + dx, 0, reference.cols - 1);
            const int ny = std::clamp(y + dy, 0, reference.rows - 1);
            const float neighbour = reference.at<float>(ny, nx);
            // With ratio 0.01 and centre 200, a neighbour more than 2 away makes an edge. An
            // infinite ratio leaves only the hit-beside-miss test: no difference exceeds infinity,
            // and at a miss infinity times 0 is NaN, which compares false.
            if ((neighbour > 0) != (centre > 0) || std::fabs(neighbour - centre) > jumpRatio * centre) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

DepthAgreement Compare(const cv::Mat& rendered, const cv::Mat& reference, double relativeTolerance, double jumpRatio) {
    DepthAgreement agreement;
    for (int y = 0; y < reference.rows; ++y) {
        for (int x = 0; x < reference.cols; ++x) {
            const float expected = reference.at<float>(y, x);
            const float actual = rendered.at<float>(y, x);
            agreement.referenceHits += expected > 0;
            const bool edge = IsEdge(reference, x, y, jumpRatio);
            if ((expected > 0) != (actual > 0)) {
                ++(edge ? agreement.edgeDifferences : agreement.maskDifferences);
                continue;
            }
            // Both miss; the division below needs a positive depth.
            if (expected <= 0) {
                continue;
            }
            ++agreement.bothHit;
            const double error = std::fabs(actual - expected) / expected;
            // The tolerance applies at edges only. For 500 expected and 500.1 rendered the error
            // is 0.0002: with tolerance 0.0001 that counts once at an edge, while elsewhere it can
            // only raise the largest error.
            if (!edge) {
                agreement.largestRelativeError = std::max(agreement.largestRelativeError, error);
            } else if (error > relativeTolerance) {
                ++agreement.edgeDifferences;
            }
        }
    }
    return agreement;
}

std::ostream& operator<<(std::ostream& stream, const DepthAgreement& agreement) {
    return stream << agreement.referenceHits << " reference hits, " << agreement.bothHit << " hit on both, largest "
                  << "relative error " << agreement.largestRelativeError << " away from edges, "
                  << agreement.maskDifferences << " hits on one side only away from edges, "
                  << agreement.edgeDifferences << " differences at edges";
}

} // namespace Kor::Testing
