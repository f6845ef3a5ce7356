/*
 * Writes calibration results as plain text: a heading, for a turntable run the two poses and the
 * angles, then the cameras and their reprojection errors. Both PrintResults overloads end in
 * PrintCameras, so the camera part reads the same in either report, and each function returns the
 * stream it was given.
 */
#include "Kor/Calibration/Reprojection.h"

namespace Kor::Calibration {
namespace {

std::ostream& PrintCameras(std::ostream& stream, const std::vector<Camera>& cameras,
                           const ReprojectionErrors& errors) {
    stream << cameras;
    // The distance between two camera centres is a single number only for a pair, so other counts
    // leave the line out.
    if (cameras.size() == 2) {
        stream << "Baseline Separation: " << cv::norm(cameras[0].translation - cameras[1].translation) << std::endl;
    }
    stream << std::endl;
    return stream << errors;
}

} // namespace

std::ostream& PrintResults(std::ostream& stream, const std::vector<Camera>& cameras,
                           const ReprojectionErrors& errors) {
    stream << "Camera calibration results:" << std::endl << std::endl;
    return PrintCameras(stream, cameras, errors);
}

std::ostream& PrintResults(std::ostream& stream, const Kor::Pose& turntablePose, const Kor::Pose& objectPose,
                           const std::vector<TurntableAngle>& angles, const std::vector<Camera>& cameras,
                           const ReprojectionErrors& errors) {
    stream << "Turntable calibration results:" << std::endl << std::endl;
    stream << "Turntable pose:   " << turntablePose << std::endl;
    stream << "Object pose:      " << objectPose << std::endl;
    stream << "Turntable angles: " << angles << std::endl << std::endl;
    return PrintCameras(stream, cameras, errors);
}

std::ostream& operator<<(std::ostream& stream, const TurntableAngle& angle) {
    if (angle.found) {
        return stream << angle.angle;
    }
    return stream << "x";
}

// An angle that was not found keeps its place as x: 10, not found, 30 prints as [10 x 30].
std::ostream& operator<<(std::ostream& stream, const std::vector<TurntableAngle>& angles) {
    stream << "[";
    for (std::size_t i = 0; i < angles.size(); ++i) {
        stream << (i ? " " : "") << angles[i];
    }
    return stream << "]";
}

} // namespace Kor::Calibration
