/*
 * Traces a ray through each camera pixel and turns what it meets into fringe images. The
 * constructor does all the geometry once: it finds the surface point, projects it into the
 * projector and checks for shadow, then stores both results per camera. Render and LitMask only
 * read the stored projector coordinates, where NaN means unlit. The scene itself is not kept, so
 * later changes to it do not reach an existing scanner.
 */
#include "Support/SyntheticScanner/SyntheticScanner.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "Kor/Core/Rotation.h"
#include "Kor/StructuredLight/Capture.h"

namespace Kor::Testing {

namespace {

constexpr double pi = 3.141592653589793;
const double nan = std::numeric_limits<double>::quiet_NaN();

Kor::Camera AimedCamera(cv::Size size, double fieldOfView, const cv::Vec3d& centre, const cv::Vec3d& target) {
    const cv::Vec3d z = cv::normalize(target - centre);
    // World y points down, so its cross product with the viewing direction points right. The
    // target must not lie straight above or below the centre, where that product is zero and gives
    // no x axis.
    const cv::Vec3d x = cv::normalize(cv::Vec3d(0, 1, 0).cross(z));
    const cv::Vec3d y = z.cross(x);
    // The columns are the camera's axes in world coordinates, so the matrix turns camera
    // directions into world directions.
    const cv::Matx33d rotation(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
    Kor::Camera camera;
    camera.rotation = Kor::RotationVector(rotation);
    camera.translation = centre;
    camera.resolution = size;
    const double focal = Kor::FocalLength(fieldOfView, size.width);
    camera.focalLength = {focal, focal};
    // Pixel centres lie at whole coordinates, so the middle of 160 columns is 79.5.
    camera.principalPoint = {(size.width - 1) / 2.0, (size.height - 1) / 2.0};
    return camera;
}

cv::Vec3d PixelRay(const Kor::Camera& camera, int x, int y) {
    const cv::Vec3d local((x - camera.principalPoint[0]) / camera.focalLength[0],
                          (y - camera.principalPoint[1]) / camera.focalLength[1], 1);
    // Unit length makes the scene's result a true distance, which the constructor relies on to
    // place the point.
    return cv::normalize(camera.CameraToWorld().rotation * local);
}

} // namespace

Rig Rig::Default(cv::Size cameraSize, cv::Size projectorSize) {
    const cv::Vec3d target(0, 0, 600);
    Rig rig;
    rig.projector = AimedCamera(projectorSize, 40, {0, 0, 0}, target);
    rig.cameras[0] = AimedCamera(cameraSize, 45, {-150, 0, 0}, target);
    rig.cameras[1] = AimedCamera(cameraSize, 45, {150, 0, 0}, target);
    return rig;
}

double FringeValue(double coordinate, int extent, int frequency, int phase) {
    // The pattern has 2 to the power of frequency periods over the extent: 1, 2 and 4 for
    // frequencies 0, 1 and 2.
    const double omega = static_cast<double>(2 << frequency) * pi;
    // Phases 0, 1 and 2 shift the cosine by pi / 3, pi and 5 * pi / 3, a third of a period apart.
    // At coordinate 0 they give 0.75, 0 and 0.75.
    const double offset = (phase * 0.6666666666666666 + 0.3333333333333333) * pi;
    return 0.5 + 0.5 * std::cos(coordinate / extent * omega + offset);
}

SyntheticScanner::SyntheticScanner(const Rig& rig, const Scene& scene, const Lighting& lighting)
    : _rig(rig), _lighting(lighting) {
    const Kor::Camera& projector = _rig.projector;
    const RigidTransform worldToProjector = projector.WorldToCamera();
    const cv::Vec3d projectorCentre = projector.translation;
    for (int c = 0; c < 2; ++c) {
        const Kor::Camera& camera = _rig.cameras[c];
        const cv::Size size = camera.resolution;
        _points[c].create(size, CV_64FC3);
        _projector[c].create(size, CV_64FC2);
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                cv::Vec3d& point = _points[c].at<cv::Vec3d>(y, x);
                cv::Vec2d& coordinates = _projector[c].at<cv::Vec2d>(y, x);
                // Both start as NaN so that each early exit below leaves the right state: a miss
                // keeps both, while a point that is merely unlit keeps its position.
                point = cv::Vec3d(nan, nan, nan);
                coordinates = cv::Vec2d(nan, nan);
                const cv::Vec3d direction = PixelRay(camera, x, y);
                const double distance = scene.Intersect(camera.translation, direction);
                if (distance == noHit) {
                    continue;
                }
                point = camera.translation + distance * direction;
                const cv::Vec3d local = worldToProjector.rotation * point + worldToProjector.translation;
                // Dividing by a negative depth would mirror a point behind the projector into its
                // image.
                if (local[2] <= 0) {
                    continue;
                }
                const double u = projector.focalLength[0] * local[0] / local[2] + projector.principalPoint[0];
                const double v = projector.focalLength[1] * local[1] / local[2] + projector.principalPoint[1];
                // The projector's image spans its pixel centres, from column 0 to width - 1.
                if (u < 0 || u > projector.resolution.width - 1 || v < 0 || v > projector.resolution.height - 1) {
                    continue;
                }
                const double toPoint = cv::norm(point - projectorCentre);
                const double shadow = scene.Intersect(projectorCentre, (point - projectorCentre) / toPoint);
                // Something nearer to the projector blocks the light. The ray normally meets the
                // point's own surface too, and the relative margin, 0.0000006 at 600 units, keeps
                // rounding from making a point shade itself.
                if (shadow < toPoint * (1 - 1e-9)) {
                    continue;
                }
                // Stored as fractions of the projector's size; Render multiplies by the extent
                // again. Column 255 of 256 becomes 255 / 256, so 1 is never reached.
                coordinates = cv::Vec2d(u / projector.resolution.width, v / projector.resolution.height);
            }
        }
    }
}

cv::Mat SyntheticScanner::LitMask(int camera) const {
    cv::Mat mask(_projector[camera].size(), CV_8UC1);
    for (int y = 0; y < mask.rows; ++y) {
        for (int x = 0; x < mask.cols; ++x) {
            // Both components are NaN together, so testing one is enough.
            mask.at<std::uint8_t>(y, x) = std::isnan(_projector[camera].at<cv::Vec2d>(y, x)[0]) ? 0 : 255;
        }
    }
    return mask;
}

cv::Mat SyntheticScanner::Render(int camera, int orientation, int frequency, int phase) const {
    const cv::Mat& projector = _projector[camera];
    const int extent = orientation == 0 ? _rig.projector.resolution.width : _rig.projector.resolution.height;
    cv::Mat image(projector.size(), CV_8UC1);
    // The seed depends only on the arguments, so rendering a pattern again repeats its noise.
    // Patterns get different seeds while frequency stays below 32 and phase below 3: camera 1,
    // orientation 0, frequency 2, phase 1 gives 200.
    cv::RNG random(static_cast<std::uint64_t>(((camera * 2 + orientation) * 32 + frequency) * 3 + phase + 1));
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            const double normalised = projector.at<cv::Vec2d>(y, x)[orientation];
            // An unlit pixel records the ambient light alone, just like the darkest part of a
            // fringe.
            const double fringe =
                std::isnan(normalised) ? 0.0 : FringeValue(normalised * extent, extent, frequency, phase);
            const double noise = _lighting.noise > 0 ? random.gaussian(_lighting.noise) : 0.0;
            // The cast rounds and clips to 0 to 255, so strong light or noise saturates instead of
            // wrapping round.
            image.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(_lighting.ambient + _lighting.amplitude * fringe + noise);
        }
    }
    return image;
}

void AddFringeImages(Kor::StructuredLight::Capture& capture, const SyntheticScanner& scanner, int camera,
                     const std::vector<int>& frequencies) {
    for (int orientation = 0; orientation < 2; ++orientation) {
        for (const int frequency : frequencies) {
            capture.AddImages(scanner.Render(camera, orientation, frequency, 0),
                              scanner.Render(camera, orientation, frequency, 1),
                              scanner.Render(camera, orientation, frequency, 2), orientation, frequency);
        }
    }
}

} // namespace Kor::Testing
