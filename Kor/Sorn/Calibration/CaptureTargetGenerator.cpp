/*
 * Projects a rectangular part of a flat card into the images of two model cameras. The constructor
 * fixes the cameras and their world-to-camera transforms; each call builds the card's pose, chains
 * it with both transforms and applies a pinhole projection without lens distortion. Calls change
 * no state, so their order does not matter.
 */
#include "Kor/Sorn/Calibration/CaptureTargets.h"

#include <cmath>

#include "Kor/Core/Rotation.h"

namespace Kor::Sorn::Calibration {
namespace {

// With a baseline of 160 and a toe-in of 20, the cameras sit at x = -80 and 80, each turned by
// half the toe-in: 20 * pi / 360 = 0.1745 radians, or 10 degrees.
Kor::Camera ModelCamera(const cv::Size& imageSize, double fieldOfView, double side, double baseline, double toeIn) {
    Kor::Camera camera;
    // Each camera turns towards the middle of the rig: camera 0 (side -1) about +y.
    camera.rotation = {0, -side * toeIn * M_PI / 360, 0};
    camera.translation = {side * baseline / 2, 0, 0};
    camera.resolution = imageSize;
    // Derived from the image width, so the field of view is the horizontal one; using it for both
    // axes makes the pixels square.
    const double focalLength = Kor::FocalLength(fieldOfView, imageSize.width);
    camera.focalLength = {focalLength, focalLength};
    camera.principalPoint = {imageSize.width / 2.0, imageSize.height / 2.0};
    return camera;
}

} // namespace

// worldToCamera is computed from cameras, so cameras must stay declared before it in the class.
CaptureTargetGenerator::CaptureTargetGenerator(const cv::Size& boardSize, double squareLength,
                                               const cv::Size& imageSize, double fieldOfView, double baseline,
                                               double toeIn)
    : boardSize(boardSize), squareLength(squareLength),
      cameras{ModelCamera(imageSize, fieldOfView, -1, baseline, toeIn),
              ModelCamera(imageSize, fieldOfView, +1, baseline, toeIn)},
      worldToCamera{cameras[0].WorldToCamera(), cameras[1].WorldToCamera()} {}

std::vector<std::vector<cv::Point_<float>>> CaptureTargetGenerator::operator()(double x, double y, double z,
                                                                               double aboutY, double aboutX,
                                                                               double aboutZ,
                                                                               const cv::Rect_<float>& region) const {
    const Kor::RigidTransform cardPose(Kor::RotateAxesYXZ(aboutY, aboutX, aboutZ), cv::Vec3d(x, y, z));
    const double s = squareLength;
    // Moves the origin from the board's corner to its centre. For 11 squares of 22 and a region
    // from 1 to 10, x runs from 22 - 121 = -99 to 220 - 121 = 99. Multiplying by the double first
    // keeps 11 / 2 from being cut to 5.
    const double x0 = s * region.x - s * boardSize.width / 2;
    const double x1 = s * (region.x + region.width) - s * boardSize.width / 2;
    const double y0 = s * region.y - s * boardSize.height / 2;
    const double y1 = s * (region.y + region.height) - s * boardSize.height / 2;
    const cv::Vec3d corners[] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};

    std::vector<std::vector<cv::Point_<float>>> quads;
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const Kor::RigidTransform cardToCamera = worldToCamera[c].Apply(cardPose);
        const Kor::Camera& camera = cameras[c];
        std::vector<cv::Point_<float>> quad;
        for (const cv::Vec3d& corner : corners) {
            // The division by p[2], the depth, needs placements that keep each corner in front of
            // the camera.
            const cv::Vec3d p = cardToCamera.rotation * corner + cardToCamera.translation;
            quad.emplace_back(static_cast<float>(camera.focalLength[0] * p[0] / p[2] + camera.principalPoint[0]),
                              static_cast<float>(camera.focalLength[1] * p[1] / p[2] + camera.principalPoint[1]));
        }
        quads.push_back(std::move(quad));
    }
    return quads;
}

} // namespace Kor::Sorn::Calibration
