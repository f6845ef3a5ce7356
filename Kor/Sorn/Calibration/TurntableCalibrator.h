#pragma once

#include <array>
#include <string>
#include <vector>

#include "Kor/Calibration/Object.h"
#include "Kor/Core/Pose.h"
#include "Kor/Sorn/Calibration/Calibrator.h"

namespace Kor::Sorn::Calibration {

// The calibration of the turntable from captures of the card standing on it at several turntable
// positions, starting from calibrated cameras: finds the turntable's axis and surface, the
// card's pose on it and the angle of every capture, refines the cameras and writes the turntable
// result document at the top of the run directory. With reverseRotation the turntable turns the
// other way between consecutive pose indexes.
class TurntableCalibrator : public Calibrator {
public:
    TurntableCalibrator() = default;
    TurntableCalibrator(const std::string& resultFilename, const std::string& resultDirectory,
                        const std::string& runDirectory, const std::vector<Kor::Calibration::Card>& cards,
                        const std::vector<Kor::Calibration::Camera>& cameras, bool reverseRotation);
    TurntableCalibrator(const std::string& resultFilename, const std::string& resultDirectory,
                        const std::string& runDirectory, const std::vector<Kor::Calibration::Card>& cards,
                        const std::vector<std::array<int, 3>>& captures,
                        const std::vector<Kor::Calibration::Observation>& observations,
                        const std::vector<Kor::Calibration::Camera>& cameras, bool reverseRotation);

    std::string Descriptor() const override;

    // Each saved capture with its reprojections drawn at the image scale (0 < scale <= 1), and
    // reprojections-<camera>.png over all captures.
    void SaveReprojectionImages(const Kor::Pose& turntablePose, const Kor::Pose& boardPose,
                                const std::vector<Kor::Calibration::TurntableAngle>& angles,
                                const std::vector<Kor::Calibration::Camera>& cameras,
                                const std::vector<Kor::Calibration::Observation>& observations,
                                double imageScale) const;

    bool reverseRotation = false;

protected:
    Kor::Calibration::ReprojectionErrors CalibratePrivate(std::string& report, const Progress& progress) override;
};

} // namespace Kor::Sorn::Calibration
