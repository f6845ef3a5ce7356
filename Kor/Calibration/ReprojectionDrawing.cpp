/*
 * Draws observed corners and their projections, either as ring markers for one capture of one
 * camera or as joined points on one image per camera. The two marker overloads size and check the
 * image, stop if the pose is unknown, build the card-to-camera transform once and then draw the
 * matching observations. The overload that returns images fetches the transforms of all camera and
 * object pairs beforehand. Projection works in unscaled pixels; the scale is applied to both
 * points just before drawing.
 */
#include <cmath>
#include <cstdlib>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/Internal/CardToCamera.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Exception.h"

namespace Kor::Calibration {
namespace {

// OpenCV's drawing order is blue, green, red, so (0, 0, 255) is red. The fourth value matters only
// on 4-channel images.
const cv::Scalar lineColor(255, 255, 255, 0);
const cv::Scalar observationColor(0, 0, 255, 0);
const cv::Scalar reprojectionColor(0, 255, 0, 0);

// Scaled images larger than this are refused: the resolution and scale come from files.
constexpr double largestImagePixels = 400e6;

cv::Size ScaledSize(const Camera& camera, double scale) {
    // In the default rounding mode halves go to the even number: a width of 1001 at scale 0.5
    // gives 500.5 and so 500. A caller that rounded up to 501 still passes the one-pixel tolerance
    // of PrepareImage.
    const double width = std::nearbyint(camera.resolution.width * scale);
    const double height = std::nearbyint(camera.resolution.height * scale);
    // Written as a negated condition because comparisons with NaN are false, so a NaN size is
    // refused as well. For example, 4000 x 3000 at scale 10 gives 1.2e9 pixels and throws.
    if (!(width >= 0 && height >= 0 && width * height <= largestImagePixels)) {
        KOR_THROW("Cannot draw reprojections.  The scaled image of " + std::to_string(camera.resolution.width) + " x " +
                  std::to_string(camera.resolution.height) + " pixels is too large or invalid.");
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

void PrepareImage(cv::Mat& image, const cv::Size& size) {
    if (image.empty()) {
        image = cv::Mat(size, CV_8UC3, cv::Scalar::all(0));
        return;
    }
    if (image.type() != CV_8UC3 && image.type() != CV_8UC4) {
        KOR_THROW("Image must be 8-bit, 3 or 4 channels.");
    }
    if (std::abs(image.cols - size.width) > 1 || std::abs(image.rows - size.height) > 1) {
        KOR_THROW("Image size does not match the scaled width or height.");
    }
}

// The scaled pixel rounded to the nearest integer; nothing for a point that is not finite or
// lies so far away that it has no pixel.
std::optional<cv::Point> ScaledPixel(const cv::Vec2d& point, double scale) {
    const double x = point[0] * scale;
    const double y = point[1] * scale;
    constexpr double limit = 1e9;
    // The limit lies below the largest 32-bit int, about 2.147e9, so cvRound gets a value that
    // fits. NaN and infinity fail the comparisons and also return nothing.
    if (!(std::abs(x) < limit && std::abs(y) < limit)) {
        return std::nullopt;
    }
    return cv::Point(cvRound(x), cvRound(y));
}

void DrawMarker(cv::Mat& image, const std::optional<cv::Point>& point, const cv::Scalar& color) {
    if (point) {
        // A line from a point to itself sets the centre pixel, which stays visible inside the ring
        // of radius 5.
        cv::line(image, *point, *point, color, 1, cv::LINE_8, 0);
        cv::circle(image, *point, 5, color, 2, cv::LINE_8, 0);
    }
}

void DrawObservation(cv::Mat& image, const Camera& camera, const Observation& observation,
                     const Kor::RigidTransform& cardToCamera, double scale) {
    const cv::Vec2d projected = Internal::ProjectObservation(camera, observation, cardToCamera);
    // The projection is drawn second, so where both markers coincide green covers red.
    DrawMarker(image, ScaledPixel(observation.imagePoint, scale), observationColor);
    DrawMarker(image, ScaledPixel(projected, scale), reprojectionColor);
}

} // namespace

void DrawReprojections(cv::Mat& image, const Camera& camera, int cameraIndex, int focus, const Object& object,
                       int objectIndex, const std::vector<Observation>& observations, double scale) {
    // Done before the pose test, so that a capture without a pose still yields an image of the
    // right size.
    PrepareImage(image, ScaledSize(camera, scale));
    if (!object.found) {
        return;
    }
    // Takes the card to world by the object's pose, then to the camera by the inverse of the
    // camera's pose.
    const Kor::RigidTransform cardToCamera = Kor::RigidTransform(camera.rotation, camera.translation)
                                                 .Invert()
                                                 .Apply(Kor::RigidTransform(object.rotation, object.translation));
    for (const Observation& observation : observations) {
        if (observation.camera == cameraIndex && observation.object == objectIndex && observation.focus == focus) {
            DrawObservation(image, camera, observation, cardToCamera, scale);
        }
    }
}

void DrawReprojections(cv::Mat& image, int cameraIndex, int captureIndex, const Kor::Pose& turntablePose,
                       const Kor::Pose& objectPose, const std::vector<TurntableAngle>& angles,
                       const std::vector<Camera>& cameras, const std::vector<Observation>& observations,
                       double scale) {
    // A negative index becomes a huge unsigned value, so at() throws before the image is touched.
    const Camera& camera = cameras.at(static_cast<std::size_t>(cameraIndex));
    PrepareImage(image, ScaledSize(camera, scale));
    // Unlike the camera index, a capture index out of range is accepted and leaves the image
    // without markers. The sign is tested before the casts, and the range before the element is
    // read.
    if (captureIndex < 0 || static_cast<std::size_t>(captureIndex) >= angles.size() ||
        !angles[static_cast<std::size_t>(captureIndex)].found) {
        return;
    }
    const Kor::RigidTransform cardToWorld = Internal::TurntableCardToWorld(
        turntablePose, objectPose, angles[static_cast<std::size_t>(captureIndex)].angle);
    const Kor::RigidTransform cardToCamera =
        Kor::RigidTransform(camera.rotation, camera.translation).Invert().Apply(cardToWorld);
    for (const Observation& observation : observations) {
        if (observation.camera == cameraIndex && observation.object == captureIndex) {
            DrawObservation(image, camera, observation, cardToCamera, scale);
        }
    }
}

std::vector<cv::Mat> DrawReprojections(const std::vector<Camera>& cameras, const std::vector<Object>& objects,
                                       const std::vector<Observation>& observations, double scale) {
    std::vector<cv::Mat> images;
    for (const Camera& camera : cameras) {
        images.emplace_back(ScaledSize(camera, scale), CV_8UC3, cv::Scalar::all(0));
    }
    const std::vector<Kor::RigidTransform> cardToCamera = Internal::ObjectToCameraTransforms(cameras, objects);
    for (const Observation& observation : observations) {
        const auto cameraIndex = static_cast<std::size_t>(observation.camera);
        const auto objectIndex = static_cast<std::size_t>(observation.object);
        // This check also covers images[cameraIndex] below, as there is one image per camera.
        const Camera& camera = cameras.at(cameraIndex);
        if (!objects.at(objectIndex).found) {
            continue;
        }
        // The transforms lie camera by camera, objects.size() to each: with 10 objects, camera 2
        // and object 3 use element 23. The at() calls above keep this unchecked access in range.
        const cv::Vec2d projected = Internal::ProjectObservation(
            camera, observation, cardToCamera[cameraIndex * objects.size() + objectIndex]);
        const auto observed = ScaledPixel(observation.imagePoint, scale);
        const auto reprojected = ScaledPixel(projected, scale);
        cv::Mat& image = images[cameraIndex];
        // The joining line needs both ends. It is drawn first so that the coloured end points stay
        // on top of it.
        if (observed && reprojected) {
            cv::line(image, *observed, *reprojected, lineColor, 1, cv::LINE_8, 0);
        }
        if (observed) {
            cv::line(image, *observed, *observed, observationColor, 2, cv::LINE_8, 0);
        }
        if (reprojected) {
            cv::line(image, *reprojected, *reprojected, reprojectionColor, 2, cv::LINE_8, 0);
        }
    }
    return images;
}

} // namespace Kor::Calibration
