#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Json.h"

namespace Kor::Calibration {

// Calibration flag bits. A set bit holds the named parameter fixed during calibration, or
// (USE_INTRINSIC_GUESS) starts the calibration from the intrinsics already present.
constexpr int FIX_FOCAL_LENGTH = 0x1;
constexpr int FIX_ASPECT_RATIO = 0x2;
constexpr int FIX_PRINCIPAL_POINT = 0x4;
constexpr int FIX_TANGENTIAL_DISTORTION = 0x8;
constexpr int FIX_K1 = 0x10;
constexpr int FIX_K2 = 0x20;
constexpr int FIX_K3 = 0x40;
constexpr int FIX_K4 = 0x80;
constexpr int FIX_K5 = 0x100;
constexpr int FIX_K6 = 0x200;
constexpr int FIX_EXTRINSICS = 0x400;
constexpr int USE_INTRINSIC_GUESS = 0x1000;

// The intrinsics of one focus value.
struct FocusParameters {
    cv::Vec2d focalLength{0, 0};           // fx, fy in pixels
    cv::Vec2d principalPoint{0, 0};        // cx, cy in pixels
    cv::Vec2d tangentialDistortion{0, 0};  // p1, p2
    int flags = 0;
};

// One calibrated camera: a pose (camera to world), a rational radial distortion and a
// resolution shared by all focus values, and one set of intrinsics per calibrated focus value.
struct Camera {
    Camera() = default;
    // One focus entry, keyed by the core camera's focus, with the given flags on both levels.
    Camera(const Kor::Camera& camera, int flags);

    // A positive resolution and at least one focus entry whose focal lengths and principal
    // point are all positive and finite.
    bool IsValid() const;
    // Linear interpolation between the neighbouring entries; the nearest entry outside them.
    FocusParameters InterpolateFocusParameters(int focus) const;
    // The core camera of a calibrated focus value; std::out_of_range for any other value.
    Kor::Camera GetCamera(int focus) const;
    // The core camera of any focus value, interpolated between the calibrated ones.
    Kor::Camera InterpolateCamera(int focus) const;

    cv::Vec3d rotation{0, 0, 0};
    cv::Vec3d translation{0, 0, 0};
    cv::Vec6d radialDistortion{0, 0, 0, 0, 0, 0};  // k1 to k6 of the rational model
    std::map<int, FocusParameters> focusParameters;
    cv::Size resolution{0, 0};
    int flags = 0;
};

// The names of the set bits separated by blanks, or "FIX_NONE".
std::string FlagsString(int flags);

std::ostream& operator<<(std::ostream& stream, const Camera& camera);
std::ostream& operator<<(std::ostream& stream, const std::vector<Camera>& cameras);

// Sparse JSON: only values that differ from a default camera are written. A camera holding a
// number that is not finite is refused, because it could not be read back.
void to_json(json& target, const Camera& camera);
void from_json(const json& source, Camera& camera);
void to_json(json& target, const FocusParameters& parameters);
void from_json(const json& source, FocusParameters& parameters);

} // namespace Kor::Calibration
