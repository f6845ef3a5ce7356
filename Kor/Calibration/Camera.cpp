/*
 * Holds a camera whose pose, resolution and radial distortion are shared while the other
 * intrinsics are kept per focus value, and converts it from and to the single-focus core camera.
 * The constructor splits the core distortion list into the shared and the per-focus part, and
 * ToCoreCamera joins them again, so the two must agree on the order of the coefficients. Lookups
 * by focus first require a valid camera, then either take a stored entry or blend two neighbours.
 * The rest prints cameras and flags as text.
 */
#include "Kor/Calibration/Camera.h"

#include <cmath>
#include <iterator>

#include "Kor/Core/Exception.h"

namespace Kor::Calibration {
namespace {

// NaN fails the comparison and infinity fails the second test, so zero, negative and non-finite
// values are all rejected.
bool IsPositive(double value) {
    return value > 0 && std::isfinite(value);
}

bool HasValidIntrinsics(const FocusParameters& parameters) {
    return IsPositive(parameters.focalLength[0]) && IsPositive(parameters.focalLength[1]) &&
           IsPositive(parameters.principalPoint[0]) && IsPositive(parameters.principalPoint[1]);
}

// A label, the values as "[a, b, c]" and a flushing line end.
template <typename Vector>
void WriteLine(std::ostream& stream, const char* label, const Vector& values) {
    stream << label << "[";
    for (int i = 0; i < Vector::channels; ++i) {
        stream << (i ? ", " : "") << values[i];
    }
    stream << "]" << std::endl;
}

Kor::Camera ToCoreCamera(const Camera& camera, const FocusParameters& parameters, int focus) {
    Kor::Camera result;
    result.rotation = camera.rotation;
    result.translation = camera.translation;
    result.resolution = camera.resolution;
    result.focalLength = parameters.focalLength;
    result.principalPoint = parameters.principalPoint;
    const cv::Vec6d& k = camera.radialDistortion;
    const cv::Vec2d& p = parameters.tangentialDistortion;
    // OpenCV's order, with the tangential pair between k2 and k3. The indexes read by the Camera
    // constructor mirror this line.
    result.distortion = {k[0], k[1], p[0], p[1], k[2], k[3], k[4], k[5]};
    result.focus = focus;
    return result;
}

struct FlagName {
    int bit;
    const char* name;
};

// The order of this table is the order of the names in FlagsString; a new flag needs an entry here
// to be printed.
constexpr FlagName flagNames[] = {
    {FIX_FOCAL_LENGTH, "FIX_FOCAL_LENGTH"},
    {FIX_ASPECT_RATIO, "FIX_ASPECT_RATIO"},
    {FIX_PRINCIPAL_POINT, "FIX_PRINCIPAL_POINT"},
    {FIX_TANGENTIAL_DISTORTION, "FIX_TANGENTIAL_DISTORTION"},
    {FIX_K1, "FIX_K1"},
    {FIX_K2, "FIX_K2"},
    {FIX_K3, "FIX_K3"},
    {FIX_K4, "FIX_K4"},
    {FIX_K5, "FIX_K5"},
    {FIX_K6, "FIX_K6"},
    {FIX_EXTRINSICS, "FIX_EXTRINSICS"},
    {USE_INTRINSIC_GUESS, "USE_INTRINSIC_GUESS"},
};

// All bits up to and including USE_INTRINSIC_GUESS (0x1000). A value such as 0x2000 is above it
// and is printed as INVALID_FLAGS.
constexpr int largestValidFlags = 0x1FFF;

} // namespace

Camera::Camera(const Kor::Camera& camera, int flags)
    : rotation(camera.rotation), translation(camera.translation), resolution(camera.resolution), flags(flags) {
    FocusParameters& entry = focusParameters[camera.focus];
    entry.focalLength = camera.focalLength;
    entry.principalPoint = camera.principalPoint;
    entry.flags = flags;
    const std::vector<double>& d = camera.distortion;
    // Coefficients are taken in the groups of 4, 5 and 8. A list of 6 or 7 is read like one of 5,
    // one shorter than 4 is ignored, and what is not read stays 0.
    if (d.size() >= 4) {
        radialDistortion[0] = d[0];
        radialDistortion[1] = d[1];
        entry.tangentialDistortion = cv::Vec2d(d[2], d[3]);
    }
    if (d.size() >= 5) {
        radialDistortion[2] = d[4];
    }
    if (d.size() >= 8) {
        radialDistortion[3] = d[5];
        radialDistortion[4] = d[6];
        radialDistortion[5] = d[7];
    }
}

bool Camera::IsValid() const {
    if (resolution.width <= 0 || resolution.height <= 0 || focusParameters.empty()) {
        return false;
    }
    // One bad entry makes the whole camera invalid, because interpolation may pick any entry as a
    // neighbour.
    for (const auto& [focus, parameters] : focusParameters) {
        if (!HasValidIntrinsics(parameters)) {
            return false;
        }
    }
    return true;
}

FocusParameters Camera::InterpolateFocusParameters(int focus) const {
    if (!IsValid()) {
        KOR_THROW("Cannot interpolate focus parameters.  Not all camera parameters are valid.");
    }
    // Finds the first entry above the focus, so an exact match becomes the lower neighbour with
    // weight 0. The validity check has ruled out an empty map, which the dereferences in both end
    // cases below rely on.
    const auto upper = focusParameters.upper_bound(focus);
    if (upper == focusParameters.begin()) {
        return upper->second;
    }
    if (upper == focusParameters.end()) {
        return std::prev(upper)->second;
    }
    const auto lower = std::prev(upper);
    // The conversion to double avoids integer division and overflow of the differences. Between
    // entries at 100 and 200, focus 125 gives w = 0.25, so focal lengths 1000 and 1200 blend to
    // 1050.
    const double w = (static_cast<double>(focus) - lower->first) / (static_cast<double>(upper->first) - lower->first);
    const FocusParameters& l = lower->second;
    const FocusParameters& u = upper->second;
    FocusParameters result;
    result.focalLength = l.focalLength * (1 - w) + u.focalLength * w;
    result.principalPoint = l.principalPoint * (1 - w) + u.principalPoint * w;
    result.tangentialDistortion = l.tangentialDistortion * (1 - w) + u.tangentialDistortion * w;
    // Flags are bits and cannot be blended, so those of the lower entry are kept.
    result.flags = l.flags;
    return result;
}

Kor::Camera Camera::GetCamera(int focus) const {
    KOR_ASSERT(IsValid());
    return ToCoreCamera(*this, focusParameters.at(focus), focus);
}

// Only the per-focus values are interpolated; pose, resolution and radial distortion are copied as
// they are. The result carries the requested focus, not that of a neighbouring entry.
Kor::Camera Camera::InterpolateCamera(int focus) const {
    KOR_ASSERT(IsValid());
    return ToCoreCamera(*this, InterpolateFocusParameters(focus), focus);
}

std::string FlagsString(int flags) {
    std::string text;
    for (const FlagName& flag : flagNames) {
        if (flags & flag.bit) {
            text += flag.name;
            text += ' ';
        }
    }
    if (flags > largestValidFlags) {
        text += "INVALID_FLAGS ";
    }
    if (text.empty()) {
        return "FIX_NONE";
    }
    // Each name was added with a blank after it, so the last one is dropped; the empty case has
    // already returned.
    text.pop_back();
    return text;
}

std::ostream& operator<<(std::ostream& stream, const Camera& camera) {
    stream << "Flags:             " << FlagsString(camera.flags) << std::endl;
    stream << "Resolution:        [" << camera.resolution.width << " x " << camera.resolution.height << "]"
           << std::endl;
    WriteLine(stream, "Rotation:          ", camera.rotation);
    WriteLine(stream, "Translation:       ", camera.translation);
    WriteLine(stream, "Radial Distortion: ", camera.radialDistortion);
    for (const auto& [focus, parameters] : camera.focusParameters) {
        stream << "Focus " << focus << ":" << std::endl;
        WriteLine(stream, "    Focal Length:          ", parameters.focalLength);
        WriteLine(stream, "    Principal Point:       ", parameters.principalPoint);
        WriteLine(stream, "    Tangential Distortion: ", parameters.tangentialDistortion);
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const std::vector<Camera>& cameras) {
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        stream << "Camera " << i << ":\n" << cameras[i] << std::endl << std::endl;
    }
    return stream;
}

} // namespace Kor::Calibration
