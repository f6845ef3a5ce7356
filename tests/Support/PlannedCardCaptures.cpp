/*
 * Renders the card at each listed placement into two cameras that share one lens, and keeps the
 * images for the whole run. The lens and the rig are fixed first; then each placement adds its two
 * captures side by side, camera 0 before camera 1.
 */
#include "Support/PlannedCardCaptures.h"

#include <array>
#include <cmath>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Support/RenderedCard.h"

namespace Kor::Testing {
namespace {

PlannedCaptures Render() {
    PlannedCaptures result;
    result.size = cv::Size(1024, 760);
    const double f = Kor::FocalLength(42.75, result.size.width);
    result.K = cv::Matx33d(f, 0, result.size.width / 2.0, 0, f, result.size.height / 2.0, 0, 0, 1);
    // About 15 px of barrel distortion in the image corners.
    result.distortion = {-0.12, 0.09, 0.0006, -0.0004, 0};
    result.baseline = 160;
    std::array<Kor::RigidTransform, 2> worldToCamera;
    for (int c = 0; c < 2; ++c) {
        Kor::Camera camera;
        const double side = c == 0 ? -1 : 1;
        // Half of the 20° between the cameras, in radians: camera 0 sits at x = -80 turned by +10°
        // about y, camera 1 at x = +80 turned by -10°.
        camera.rotation = {0, -side * 20 * M_PI / 360, 0};
        camera.translation = {side * result.baseline / 2, 0, 0};
        worldToCamera[static_cast<std::size_t>(c)] = camera.WorldToCamera();
    }
    const auto& card = Kor::Sorn::Calibration::DefaultCards()[0];
    RenderedCard rendered(card);
    const double s = card.SquareLength();
    const cv::Vec3d centre(s * card.Size().width / 2, s * card.Size().height / 2, 0);
    // The plan's placements, as the plan itself lists them.
    const double placements[][7] = {
#include "PlannedPlacements.inc"
    };
    int pose = 0;
    for (const auto& p : placements) {
        const cv::Matx33d R = Kor::RotateAxesYXZ(p[4], p[5], p[6]);
        const cv::Vec3d t(p[1], p[2], p[3]);
        for (int c = 0; c < 2; ++c) {
            const Kor::RigidTransform& w = worldToCamera[static_cast<std::size_t>(c)];
            const cv::Matx33d rotation = w.rotation * R;
            // The card turns about its centre, not its origin: the centre maps to R * centre + t -
            // R * centre = t, so p[1] to p[3] say where the centre lies.
            const cv::Vec3d translation = w.rotation * (t - R * centre) + w.translation;
            // The number 2 * pose + c + 1 differs from image to image: 1 and 2 for pose 0, 3 and 4
            // for pose 1.
            result.captures.push_back({c, static_cast<int>(p[0]), pose,
                                       rendered.Render(result.K, rotation, translation, result.size,
                                                       static_cast<unsigned>(2 * pose + c + 1), result.distortion)});
        }
        ++pose;
    }
    return result;
}

} // namespace

const PlannedCaptures& PlannedCardCaptures() {
    static const PlannedCaptures captures = Render();
    return captures;
}

} // namespace Kor::Testing
