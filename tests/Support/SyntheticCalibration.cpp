/*
 * Generates calibration input whose right answer is known. The true cameras are built first; card
 * poses are then either drawn at random until every camera sees the whole card, or computed from
 * turntable angles. Both ways end in AddObservations, which projects the card's corners through
 * each true camera and adds noise. An observation refers to its camera and its card pose by index,
 * so the order of both lists must stay as built. The random engine starts from the seed in the
 * options, so equal options repeat the same rig within one build.
 */
#include "Support/SyntheticCalibration.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <opencv2/calib3d.hpp>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"

namespace Kor::Testing {
namespace {

// Radians in one degree: multiply to get radians, divide to get degrees.
constexpr double degrees = 3.14159265358979323846 / 180.0;

// Gives the camera one entry per focus value, each a little different, so that mixing up entries
// shows in the result. For camera 0 the second focus value has focal lengths 1450 and 1445 and
// principal point (653, 498). The radial distortion is shared by all focus values, while the
// tangential part is stored with each entry.
Calibration::Camera TrueCamera(int index, const std::vector<int>& focusValues) {
    Calibration::Camera camera;
    camera.resolution = {1280, 1024};
    if (index == 0) {
        camera.radialDistortion = {-0.12, 0.08, 0.01, 0.02, -0.01, 0.005};
    } else {
        camera.radialDistortion = {-0.1, 0.06, -0.005, 0.01, 0.0, 0.002};
        camera.translation = {100.0 * index, 0, 0};
        camera.rotation = {0, -5 * degrees * index, 0};
    }
    for (std::size_t j = 0; j < focusValues.size(); ++j) {
        Calibration::FocusParameters entry;
        const double shift = 50.0 * static_cast<double>(j);
        entry.focalLength = index == 0 ? cv::Vec2d(1400 + shift, 1395 + shift) : cv::Vec2d(1410 + shift, 1404 + shift);
        entry.principalPoint = index == 0 ? cv::Vec2d(650 + 3 * j, 500 - 2 * j) : cv::Vec2d(630 - 2 * j, 515 + 3 * j);
        entry.tangentialDistortion = index == 0 ? cv::Vec2d(0.0005, -0.0003) : cv::Vec2d(-0.0004, 0.0002);
        camera.focusParameters[focusValues[j]] = entry;
    }
    return camera;
}

// Pixel coordinates refer to pixel centres, so a width of 1280 allows x from 0 to 1279, both
// included.
bool IsInside(const Calibration::Camera& camera, const cv::Point2d& pixel) {
    return pixel.x >= 0 && pixel.y >= 0 && pixel.x <= camera.resolution.width - 1 &&
           pixel.y <= camera.resolution.height - 1;
}

// A point behind the camera can still project to a pixel inside the image, so IsInside alone
// cannot tell that a card is visible. The card point is taken into camera coordinates, where its
// depth must exceed 100 units.
bool InFront(const Calibration::Camera& camera, const Calibration::Object& object, const cv::Point3d& cardPoint) {
    const Kor::RigidTransform cardToCamera = Kor::RigidTransform(camera.rotation, camera.translation)
                                                 .Invert()
                                                 .Apply(Kor::RigidTransform(object.rotation, object.translation));
    const cv::Vec3d point = cardToCamera.rotation * cv::Vec3d(cardPoint) + cardToCamera.translation;
    return point[2] > 100;
}

// The noise distribution and the engine are passed by reference so that each capture continues the
// random sequence; copies would give every capture the same noise.
void AddObservations(SyntheticRig& rig, const Calibration::Object& object, int capture, int focus,
                     std::normal_distribution<double>& noise, std::mt19937& random, bool insideOnly) {
    for (std::size_t c = 0; c < rig.truth.size(); ++c) {
        for (const cv::Point3d& corner : SyntheticCardCorners()) {
            const cv::Point2d pixel = ProjectWithOpenCV(rig.truth[c], focus, object, corner);
            // The check uses the exact pixel, before noise, so a stored point may lie slightly
            // outside the image. A skipped corner draws no noise.
            if (insideOnly && !IsInside(rig.truth[c], pixel)) {
                continue;
            }
            Calibration::Observation observation;
            observation.camera = static_cast<int>(c);
            observation.focus = focus;
            observation.object = capture;
            observation.imagePoint = cv::Vec2d(pixel.x + noise(random), pixel.y + noise(random));
            observation.objectPoint = cv::Vec3d(corner.x, corner.y, corner.z);
            rig.observations.push_back(observation);
        }
    }
}

void AddTurntableCaptures(SyntheticRig& rig, const SyntheticRigOptions& options, const TurntableCaptures& captures) {
    std::mt19937 random(options.seed);
    std::normal_distribution<double> noise(0.0, options.noise);
    const Kor::Pose turntable = SyntheticTurntable();
    const Kor::Pose card = captures.cardOnTurntable.value_or(SyntheticCardOnTurntable());
    const Kor::RigidTransform T(turntable.rotation, turntable.translation);
    const Kor::RigidTransform O(card.rotation, card.translation);
    for (std::size_t i = 0; i < captures.angles.size(); ++i) {
        // Read from right to left: O takes card coordinates to the turntable, the turn about z
        // rotates them about its axis, and T takes the result to the world.
        const Kor::RigidTransform pose =
            T.Apply(Kor::RigidTransform(Kor::RotateAxisZ(captures.angles[i]), {})).Apply(O);
        Calibration::Object object;
        object.rotation = Kor::RotationVector(pose.rotation);
        object.translation = pose.translation;
        object.found = true;
        const int capture = static_cast<int>(i);
        const auto& missing = captures.missing;
        // A missing capture still gets its object, marked as not found, because observations name
        // objects by capture number and leaving it out would shift all later ones.
        if (std::find(missing.begin(), missing.end(), capture) != missing.end()) {
            object.found = false;
        } else {
            AddObservations(rig, object, capture, options.focusValues.front(), noise, random, true);
        }
        rig.objects.push_back(object);
    }
}

} // namespace

// Turning by 120 degrees about x takes the z axis to (0, -0.87, -0.5), which is the lean described
// inside.
Kor::Pose SyntheticTurntable() {
    // The axis (turntable z) leans 30 degrees from the image's up direction (−y) towards the
    // cameras (−z).
    return {Kor::RotationVector(Kor::RotateAxisX(120)), {50, 90, 500}};
}

// The point (110, 195, 0), the middle of the bottom edge, turns to (110, 0, -195), and the
// translation (-110, 0, 195) brings it to the turntable's origin.
Kor::Pose SyntheticCardOnTurntable() {
    // Card y (towards its bottom edge) points down the axis; the card's centre column stands on
    // the axis and its bottom edge (y = 195) on the surface.
    return {Kor::RotationVector(Kor::RotateAxisX(-90)), {-110, 0, CardEdges().bottom}};
}

// Gives 80 corners row by row, with x from 20 to 200 and y from 20 to 160, all in the plane z = 0.
std::vector<cv::Point3d> SyntheticCardCorners() {
    std::vector<cv::Point3d> corners;
    for (int y = 1; y < 9; ++y) {
        for (int x = 1; x < 11; ++x) {
            corners.emplace_back(20.0 * x, 20.0 * y, 0.0);
        }
    }
    return corners;
}

cv::Point2d ProjectWithOpenCV(const Calibration::Camera& camera, int focus, const Calibration::Object& object,
                              const cv::Point3d& cardPoint) {
    // The camera's pose maps camera to world, so it is inverted before the card's pose is applied;
    // the result maps card points straight into the camera.
    const Kor::RigidTransform cardToCamera = Kor::RigidTransform(camera.rotation, camera.translation)
                                                 .Invert()
                                                 .Apply(Kor::RigidTransform(object.rotation, object.translation));
    const cv::Vec3d rotation = Kor::RotationVector(cardToCamera.rotation);
    // Throws std::out_of_range for a focus value that the camera has no entry for.
    const Calibration::FocusParameters& entry = camera.focusParameters.at(focus);
    const cv::Matx33d K(entry.focalLength[0], 0, entry.principalPoint[0], 0, entry.focalLength[1],
                        entry.principalPoint[1], 0, 0, 1);
    const cv::Vec6d& k = camera.radialDistortion;
    const cv::Vec2d& p = entry.tangentialDistortion;
    // OpenCV expects the two tangential coefficients between the second and third radial ones, so
    // the six radial values are split around them.
    const std::vector<double> distortion = {k[0], k[1], p[0], p[1], k[2], k[3], k[4], k[5]};
    std::vector<cv::Point2d> pixels;
    cv::projectPoints(std::vector<cv::Point3d>{cardPoint}, rotation, cardToCamera.translation, K, distortion, pixels);
    return pixels[0];
}

double RotationDifferenceDegrees(const cv::Vec3d& a, const cv::Vec3d& b) {
    // The transpose undoes the first rotation, leaving the turn from one to the other, and the
    // length of its rotation vector is the angle in radians. Turns of 10 and 15 degrees about the
    // same axis give 5.
    const cv::Matx33d difference = Kor::RotationMatrix(a).t() * Kor::RotationMatrix(b);
    return cv::norm(Kor::RotationVector(difference)) / degrees;
}

std::vector<Calibration::Camera> SyntheticRig::StartCameras() const {
    std::vector<Calibration::Camera> start;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        Calibration::Camera camera;
        camera.resolution = truth[i].resolution;
        for (const auto& [focus, entry] : truth[i].focusParameters) {
            // The keys are kept and the values dropped: a solver learns which focus values exist
            // but nothing of the true lenses.
            camera.focusParameters[focus] = Calibration::FocusParameters();
        }
        if (i == 0) {
            camera.rotation = truth[i].rotation;
            camera.translation = truth[i].translation;
        }
        start.push_back(camera);
    }
    return start;
}

SyntheticRig MakeSyntheticRig(const SyntheticRigOptions& options) {
    SyntheticRig rig;
    for (int i = 0; i < options.cameraCount; ++i) {
        rig.truth.push_back(TrueCamera(i, options.focusValues));
    }
    std::mt19937 random(options.seed);
    std::uniform_real_distribution<double> distance(400, 800), centreX(20, 80), centreY(-30, 30),
        tilt(-35 * degrees, 35 * degrees), turn(-15 * degrees, 15 * degrees);
    std::normal_distribution<double> noise(0.0, options.noise);
    const std::vector<cv::Point3d> corners = SyntheticCardCorners();
    // Middle of the corner grid: (20 + 200) / 2 = 110 and (20 + 160) / 2 = 90.
    const cv::Vec3d cardCentre(110, 90, 0);
    for (int view = 0; view < options.views; ++view) {
        // Views take the focus values in turn, so two values alternate. The list must not be
        // empty, for its size is the divisor.
        const int focus = options.focusValues[static_cast<std::size_t>(view) % options.focusValues.size()];
        Calibration::Object object;
        object.found = true;
        bool visible = false;
        // Draws again until every corner is visible to every camera. There is no limit on the
        // attempts, so changed ranges or cameras must still leave poses that all cameras see in
        // full.
        while (!visible) {
            const cv::Vec3d centre(centreX(random), centreY(random), distance(random));
            const double ax = tilt(random), ay = tilt(random), az = turn(random);
            const cv::Matx33d R = Kor::RotationMatrix({ax, 0, 0}) * Kor::RotationMatrix({0, ay, 0}) *
                                  Kor::RotationMatrix({0, 0, az});
            object.rotation = Kor::RotationVector(R);
            // Makes the card turn about its centre: the centre lands on the drawn point whatever
            // the rotation, since R * cardCentre is taken off beforehand.
            object.translation = centre - R * cardCentre;
            visible = true;
            for (const Calibration::Camera& camera : rig.truth) {
                for (const cv::Point3d& corner : corners) {
                    // The depth is tested first, and the short circuit spares the projection once
                    // a corner has failed.
                    visible = visible && InFront(camera, object, corner) &&
                              IsInside(camera, ProjectWithOpenCV(camera, focus, object, corner));
                }
            }
        }
        rig.objects.push_back(object);
        // The accepted pose has all corners inside every image, so no corner needs to be left out.
        AddObservations(rig, object, view, focus, noise, random, false);
    }
    return rig;
}

SyntheticRig MakeSyntheticRig(const SyntheticRigOptions& options, const TurntableCaptures& captures) {
    SyntheticRig rig;
    for (int i = 0; i < options.cameraCount; ++i) {
        rig.truth.push_back(TrueCamera(i, options.focusValues));
    }
    AddTurntableCaptures(rig, options, captures);
    return rig;
}

} // namespace Kor::Testing
