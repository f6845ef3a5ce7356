/*
 * Converts a pinhole camera between its forms: a matrix and rigid transforms for computing, text
 * for reports and JSON for storage, and rescales the intrinsics when the image size changes. The
 * pose is held in one direction, camera to world, and the opposite one is derived by inversion on
 * request, so there is no second copy to keep in step. Reading JSON starts from a default camera,
 * which is what lets writing leave out a default resolution.
 */
#include "Kor/Core/Camera.h"

#include <cmath>

#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonOpenCV.h"

namespace Kor {
namespace {
constexpr double degreesToRadians = 0.017453292519943295;
constexpr double radiansToDegrees = 57.29577951308232;

template <typename Vector>
std::ostream& WriteComponents(std::ostream& stream, const Vector& v, int count) {
    stream << "[";
    for (int i = 0; i < count; ++i) {
        stream << (i ? ", " : "") << v[i];
    }
    return stream << "]";
}
} // namespace

cv::Matx33d Camera::CameraMatrix() const {
    return Kor::CameraMatrix(focalLength[0], focalLength[1], principalPoint[0], principalPoint[1]);
}

RigidTransform Camera::CameraToWorld() const {
    return RigidTransform(rotation, translation);
}

RigidTransform Camera::WorldToCamera() const {
    return CameraToWorld().Invert();
}

// The accepted coefficient counts are the lengths that OpenCV's distortion models take, with 0 for
// no distortion. A default camera fails because its resolution is zero, and NaN intrinsics fail
// because a comparison with NaN is false.
bool Camera::IsValid() const {
    const auto count = distortion.size();
    const bool validCount = count == 0 || count == 4 || count == 5 || count == 8 || count == 12 || count == 14;
    return resolution.width > 0 && resolution.height > 0 && focalLength[0] > 0 && focalLength[1] > 0 &&
           principalPoint[0] > 0 && principalPoint[1] > 0 && validCount;
}

void Camera::Resize(const cv::Size& size) {
    if (size.width <= 0 || size.height <= 0) {
        KOR_THROW("Cannot resize camera.  The width and height must be positive.");
    }
    // Scaling from a zero size would turn the intrinsics into infinities and NaNs.
    if (resolution.width <= 0 || resolution.height <= 0) {
        KOR_THROW("Cannot resize camera.  The current width and height must be positive.");
    }
    // The cast comes before the division because int division would truncate: 960 / 1920 would
    // give 0 instead of 0.5.
    const double sx = static_cast<double>(size.width) / resolution.width;
    const double sy = static_cast<double>(size.height) / resolution.height;
    // Pixel centres sit at +0.5: an image resized as a whole (area averaging) keeps its edges, not
    // the centre of its first pixel, in place.
    focalLength[0] *= sx;
    // With sx = 0.5 a centre at 959.5 in 1920 columns becomes 960 * 0.5 - 0.5 = 479.5, the middle
    // of the new 960 columns; plain scaling would give 479.75.
    principalPoint[0] = (principalPoint[0] + 0.5) * sx - 0.5;
    focalLength[1] *= sy;
    principalPoint[1] = (principalPoint[1] + 0.5) * sy - 0.5;
    resolution = size;
}

// Compares exactly, without a tolerance, so a difference in the last bit makes two cameras
// unequal, and a NaN makes a camera unequal even to itself.
bool operator==(const Camera& a, const Camera& b) {
    return a.rotation == b.rotation && a.translation == b.translation && a.resolution == b.resolution &&
           a.focalLength == b.focalLength && a.principalPoint == b.principalPoint &&
           a.distortion == b.distortion && a.focus == b.focus;
}

bool operator!=(const Camera& a, const Camera& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& stream, const Camera& camera) {
    stream << "Resolution:       [" << camera.resolution.width << " x " << camera.resolution.height << "]"
           << std::endl;
    stream << "Focal Length:     ";
    WriteComponents(stream, camera.focalLength, 2) << std::endl;
    stream << "Principal Point:  ";
    WriteComponents(stream, camera.principalPoint, 2) << std::endl;
    stream << "Distortion:       [";
    for (std::size_t i = 0; i < camera.distortion.size(); ++i) {
        stream << (i ? " " : "") << camera.distortion[i];
    }
    stream << "]" << std::endl;
    stream << "Rotation:         ";
    WriteComponents(stream, camera.rotation, 3) << std::endl;
    stream << "Translation:      ";
    WriteComponents(stream, camera.translation, 3) << std::endl;
    return stream << "Focus:            " << camera.focus;
}

std::ostream& operator<<(std::ostream& stream, const std::vector<Camera>& cameras) {
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        stream << "Camera " << i << ":\n" << cameras[i] << std::endl << std::endl;
    }
    return stream;
}

void to_json(json& target, const Camera& camera) {
    static const Camera defaultCamera;
    // An unset resolution is left out rather than written as zeros; from_json gets the same value
    // back from its default camera.
    if (camera.resolution != defaultCamera.resolution) {
        target["resolution"] = {camera.resolution.width, camera.resolution.height};
    }
    ToJsonOptional(target, "focalLength", camera.focalLength, defaultCamera.focalLength);
    ToJsonOptional(target, "principalPoint", camera.principalPoint, defaultCamera.principalPoint);
    ToJson(target, "distortion", camera.distortion);
    ToJsonOptional(target, "focus", camera.focus, defaultCamera.focus);
    ToJsonOptional(target, "rotation", camera.rotation, defaultCamera.rotation);
    ToJsonOptional(target, "translation", camera.translation, defaultCamera.translation);
}

void from_json(const json& source, Camera& camera) {
    // Resetting first keeps a reused camera from holding on to values that the source does not
    // name. A source that is not an object therefore gives a default camera, not an error.
    camera = Camera();
    if (!source.is_object()) {
        return;
    }
    if (const auto found = source.find("resolution"); found != source.end()) {
        camera.resolution.width = JsonChecks::ReadInteger<int>(found->at(0));
        camera.resolution.height = JsonChecks::ReadInteger<int>(found->at(1));
    }
    if (const auto found = source.find("focalLength"); found != source.end()) {
        camera.focalLength = cv::Vec2d(JsonChecks::ReadDouble(found->at(0)), JsonChecks::ReadDouble(found->at(1)));
    }
    if (const auto found = source.find("principalPoint"); found != source.end()) {
        camera.principalPoint = cv::Vec2d(JsonChecks::ReadDouble(found->at(0)), JsonChecks::ReadDouble(found->at(1)));
    }
    FromJson(source, "distortion", camera.distortion);
    FromJsonOptional(source, "focus", camera.focus);
    if (const auto found = source.find("rotation"); found != source.end()) {
        camera.rotation = found->get<cv::Vec3d>();
    }
    if (const auto found = source.find("translation"); found != source.end()) {
        camera.translation = found->get<cv::Vec3d>();
    }
}

// Half the image and half the angle form a right triangle with the focal length: 90 degrees across
// 1000 pixels gives 500 / tan(45 degrees) = 500.
double FocalLength(double fieldOfViewDegrees, int sizePixels) {
    return (sizePixels * 0.5) / std::tan(fieldOfViewDegrees * 0.5 * degreesToRadians);
}

// The inverse of FocalLength: 500 across 1000 pixels gives 2 * atan(1), which is 90 degrees.
double FieldOfView(double focalLength, int sizePixels) {
    return 2.0 * std::atan(sizePixels / (2.0 * focalLength)) * radiansToDegrees;
}

cv::Matx33d CameraMatrix(double fx, double fy, double cx, double cy) {
    // The values go in row by row, with zero skew.
    return {fx, 0, cx, 0, fy, cy, 0, 0, 1};
}

} // namespace Kor
