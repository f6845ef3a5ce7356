/*
 * Builds the starting cameras for a calibration from given cameras and a list of captures. It
 * first gathers the distinct focus values captured with each camera, then checks each camera and
 * creates a new one with parameters for exactly those values. The given cameras stay unchanged.
 */
#include "Kor/Sorn/Calibration/InitializeCameras.h"

#include <set>
#include <stdexcept>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Calibration {
namespace {

using Kor::Calibration::Camera;
using Kor::Calibration::FocusParameters;

FocusParameters InitialFocusParameters(const Camera& given, int focus, int flags) {
    FocusParameters parameters;
    // Without this flag the parameters keep their defaults and the given camera's are not used.
    if (flags & Kor::Calibration::USE_INTRINSIC_GUESS) {
        parameters = given.InterpolateFocusParameters(focus);
        if (flags & Kor::Calibration::FIX_ASPECT_RATIO) {
            // The second value wins: {500, 510} becomes {510, 510}.
            parameters.focalLength[0] = parameters.focalLength[1];
        }
        if (flags & Kor::Calibration::FIX_TANGENTIAL_DISTORTION) {
            parameters.tangentialDistortion = {0, 0};
        }
    }
    parameters.flags = flags;
    return parameters;
}

} // namespace

std::vector<Camera> InitializeCameras(const std::vector<Camera>& cameras,
                                      const std::vector<std::array<int, 3>>& captures, int flags) {
    std::vector<std::set<int>> focusValues(cameras.size());
    for (const auto& capture : captures) {
        // A negative index must not wrap into a valid one.
        if (capture[0] < 0) {
            throw std::out_of_range("The capture's camera index " + std::to_string(capture[0]) +
                                    " has no camera.");
        }
        // Captures {0, 300, 0}, {0, 300, 1} and {0, 350, 2} leave the values 300 and 350 for
        // camera 0; at() throws for an index past the last camera.
        focusValues.at(static_cast<std::size_t>(capture[0])).insert(capture[1]);
    }

    std::vector<Camera> result(cameras.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Camera& given = cameras[i];
        if (given.resolution.width == 0) {
            KOR_THROW(NoCapturesForCameraMessage(static_cast<int>(i)));
        }
        // Checked before the loop below interpolates from the given camera.
        if ((flags & Kor::Calibration::USE_INTRINSIC_GUESS) && !given.IsValid()) {
            KOR_THROW(IntrinsicGuessNotSetMessage);
        }
        Camera& camera = result[i];
        camera.rotation = given.rotation;
        camera.translation = given.translation;
        camera.radialDistortion = given.radialDistortion;
        camera.resolution = given.resolution;
        camera.flags = flags;
        // A camera with a resolution but no captures ends up without focus parameters and raises
        // no error here.
        for (int focus : focusValues[i]) {
            camera.focusParameters.emplace(focus, InitialFocusParameters(given, focus, flags));
        }
    }
    return result;
}

} // namespace Kor::Sorn::Calibration
