#pragma once

#include <string>
#include <vector>

#include "Kor/Calibration/Object.h"
#include "Kor/Sorn/Calibration/CaptureTargets.h"
#include "Kor/Sorn/Calibration/Calibrator.h"

namespace Kor::Sorn::Calibration {

// The calibration of the scanner's two cameras from the card captures of a run: calibrates both
// cameras, records the card poses (Details/Objects.bin), writes the camera result document at
// the top of the run directory and, when asked, the reprojection images.
class CameraCalibrator : public Calibrator {
public:
    CameraCalibrator() = default;
    CameraCalibrator(const std::string& resultFilename, const std::string& resultDirectory,
                     const std::string& runDirectory, const std::vector<Kor::Calibration::Card>& cards);

    std::string Descriptor() const override;
    // The placements the user is guided through.
    static const std::vector<CaptureTarget>& CaptureTargets();

    // Reprojections-<camera>.png over the whole calibration, and each saved capture with its
    // reprojections drawn at the image scale (0 < scale <= 1). Captures without a saved image,
    // a camera or a card pose are skipped: the drawings only document the run.
    void SaveReprojectionImages(const std::vector<Kor::Calibration::Camera>& cameras,
                                const std::vector<Kor::Calibration::Object>& objects,
                                const std::vector<Kor::Calibration::Observation>& observations,
                                double imageScale) const;

protected:
    Kor::Calibration::ReprojectionErrors CalibratePrivate(std::string& report, const Progress& progress) override;
};

} // namespace Kor::Sorn::Calibration
