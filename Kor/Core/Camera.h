#pragma once

#include <ostream>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/Json.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor {

// One pinhole camera at one focus value. The pose is stored camera to world.
struct Camera {
    cv::Vec3d rotation{0, 0, 0};       // Rodrigues vector of the camera-to-world rotation
    cv::Vec3d translation{0, 0, 0};    // camera centre in world coordinates
    cv::Size resolution{0, 0};         // pixels
    cv::Vec2d focalLength{0, 0};       // fx, fy in pixels
    cv::Vec2d principalPoint{0, 0};    // cx, cy in pixels
    std::vector<double> distortion;    // OpenCV's coefficient order
    int focus = 0;                     // lens focus setting the intrinsics belong to

    cv::Matx33d CameraMatrix() const;
    RigidTransform CameraToWorld() const;
    RigidTransform WorldToCamera() const;
    bool IsValid() const;
    // Rescales the intrinsics to a new image size; throws with the camera unchanged when either
    // size is not positive.
    void Resize(const cv::Size& size);
};

bool operator==(const Camera& a, const Camera& b);
bool operator!=(const Camera& a, const Camera& b);

std::ostream& operator<<(std::ostream& stream, const Camera& camera);
std::ostream& operator<<(std::ostream& stream, const std::vector<Camera>& cameras);

void to_json(json& target, const Camera& camera);
void from_json(const json& source, Camera& camera);

// Focal length in pixels for a field of view in degrees across sizePixels.
double FocalLength(double fieldOfViewDegrees, int sizePixels);
// Field of view in degrees for a focal length in pixels across sizePixels.
double FieldOfView(double focalLength, int sizePixels);
cv::Matx33d CameraMatrix(double fx, double fy, double cx, double cy);

} // namespace Kor
