#pragma once

#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/Pose.h"

namespace Kor::Testing {

// A stereo rig with a known answer: card corners projected through cameras with rational
// distortion by OpenCV's own projection, with Gaussian pixel noise. Camera 0 sits at the world
// origin; camera 1 is 100 units along x and turned 5 degrees about y. Every card pose shows all
// corners to every camera.
struct SyntheticRigOptions {
    int cameraCount = 2;
    int views = 20;                        // card poses, spread over the focus values in turn
    std::vector<int> focusValues = {500};
    double noise = 0.1;                    // pixels, standard deviation
    unsigned seed = 7;
};

// Turntable mode: capture i shows the card standing on its bottom edge on a turntable turned by
// angle i (degrees), card pose T · Rz(angle) · O; the listed captures get no observations, as
// when the card was not detected. Corners outside an image are left out.
struct TurntableCaptures {
    std::vector<double> angles;
    std::vector<int> missing;
    std::optional<Kor::Pose> cardOnTurntable;  // SyntheticCardOnTurntable() when not set
};

// The turntable of turntable mode: 500 units in front of the cameras with its axis tilted 30
// degrees towards them, origin on the turntable surface below the card's centre.
Kor::Pose SyntheticTurntable();
// The card on that turntable: upright on its bottom edge, facing the cameras at angle 0.
Kor::Pose SyntheticCardOnTurntable();
// The edges of the synthetic card in card coordinates (margins 10, 10, 10 and 15).
struct CardEdges {
    double left = -10, right = 230, top = -10, bottom = 195;
};

struct SyntheticRig {
    std::vector<Calibration::Camera> truth;  // one focus entry per focus value
    std::vector<Calibration::Object> objects;
    std::vector<Calibration::Observation> observations;

    // What a calibration starts from: resolutions, empty focus entries and camera 0's pose.
    std::vector<Calibration::Camera> StartCameras() const;
};

// The interior chessboard corners of an 11 × 9 card with squares of 20 units.
std::vector<cv::Point3d> SyntheticCardCorners();

SyntheticRig MakeSyntheticRig(const SyntheticRigOptions& options = {});
// The rig in turntable mode; the options' views are not used, every capture uses the first
// focus value.
SyntheticRig MakeSyntheticRig(const SyntheticRigOptions& options, const TurntableCaptures& captures);

// OpenCV's projection of a card point of a card pose into one camera at one focus value.
cv::Point2d ProjectWithOpenCV(const Calibration::Camera& camera, int focus, const Calibration::Object& object,
                              const cv::Point3d& cardPoint);

// Angle in degrees of the rotation between two rotation vectors.
double RotationDifferenceDegrees(const cv::Vec3d& a, const cv::Vec3d& b);

} // namespace Kor::Testing
