/*
 * Builds a synthetic stereo scan: two cameras with known calibration, and rendered pictures of a
 * card on a tilted turntable. The rig's cameras are handed to the scene, which chains card to
 * turntable to world to camera for each picture and keeps the true axis and poses beside the
 * images.
 */
#include "Support/TurntableScene.h"

#include <cmath>

#include "Kor/Core/Camera.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Support/RenderedCard.h"

namespace Kor::Testing {

std::vector<Calibration::Camera> RigCameras() {
    std::vector<Calibration::Camera> cameras(2);
    const double f = Kor::FocalLength(42.75, turntableSceneSize.width);
    for (int c = 0; c < 2; ++c) {
        const double side = c == 0 ? -1 : 1;
        Calibration::Camera& camera = cameras[static_cast<std::size_t>(c)];
        // Each camera takes half of the toe-in, so 20 * pi / 360 is 10° in radians: +10° about y
        // for camera 0 at x = -80, and -10° for camera 1 at x = 80.
        camera.rotation = {0, -side * 20 * M_PI / 360, 0};
        camera.translation = {side * 80, 0, 0};
        camera.resolution = turntableSceneSize;
        Kor::Calibration::FocusParameters parameters;
        parameters.focalLength = {f, f};
        parameters.principalPoint = {turntableSceneSize.width / 2.0, turntableSceneSize.height / 2.0};
        camera.focusParameters.emplace(turntableSceneFocus, parameters);
    }
    return cameras;
}

// Expects at least two cameras, each with parameters for turntableSceneFocus. Images are stored
// pose by pose, so camera c of a pose is at index 2 * pose + c.
TurntableScene::TurntableScene(int direction, const std::vector<Calibration::Camera>& cameras) {
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    axis = {0, -c, -s};
    // The third column of this rotation equals the axis, so a turn about the turntable's own z is
    // a turn about the axis in the world.
    turntable = Kor::RigidTransform(cv::Matx33d(1, 0, 0, 0, -s, -c, 0, c, -s), cv::Vec3d(0, 150, 650));
    const double c6 = std::cos(M_PI / 3), s6 = std::sin(M_PI / 3);
    // This is the transpose of the turntable's rotation, as cos 60° = sin 30°; at angle 0 the two
    // cancel and the card's axes run parallel to the world's.
    const cv::Matx33d onTurntable(1, 0, 0, 0, -c6, s6, 0, -s6, -c6);
    const auto& card = Kor::Sorn::Calibration::DefaultCards()[0];
    const double bottom = card.Size().height * card.SquareLength() + card.BottomMargin();
    const cv::Vec3d edgeMiddle(card.Size().width * card.SquareLength() / 2, bottom, 0);
    // Subtracting the rotated edge middle makes that point land exactly on (0, 20, 0) of the
    // turntable.
    board = Kor::RigidTransform(onTurntable, cv::Vec3d(0, 20, 0) - onTurntable * edgeMiddle);

    Kor::Testing::RenderedCard rendered(card);
    for (int pose = 0; pose < 7; ++pose) {
        const double angle = direction * (-45 + 15 * pose) * M_PI / 180;
        const Kor::RigidTransform turn(cv::Vec3d(0, 0, angle), cv::Vec3d(0, 0, 0));
        const Kor::RigidTransform cardToWorld = turntable.Apply(turn.Apply(board));
        for (int c = 0; c < 2; ++c) {
            const Calibration::Camera& camera = cameras[static_cast<std::size_t>(c)];
            const auto& parameters = camera.focusParameters.at(turntableSceneFocus);
            const cv::Matx33d K(parameters.focalLength[0], 0, parameters.principalPoint[0], 0,
                                parameters.focalLength[1], parameters.principalPoint[1], 0, 0, 1);
            const Kor::RigidTransform cardToCamera = camera.GetCamera(turntableSceneFocus).WorldToCamera().Apply(cardToWorld);
            images.push_back({c, pose,
                              rendered.Render(K, cardToCamera.rotation, cardToCamera.translation, turntableSceneSize,
                                              static_cast<unsigned>(100 + 2 * pose + c))});
        }
    }
}

} // namespace Kor::Testing
