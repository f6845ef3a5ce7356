#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Sorn/Calibration/Calibrator.h"
#include "Support/RenderedCard.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// A calibration run whose step is told what to report, so that the run's bookkeeping, limits
// and acceptance can be tried without a real calibration. The step writes "Result.txt" with the
// given text.
class ScriptedCalibrator : public Sorn::Calibration::Calibrator {
public:
    using Calibrator::Calibrator;
    using Calibrator::cameras;
    using Calibrator::captures;
    using Calibrator::chosenCard;
    using Calibrator::observations;
    using Calibrator::saveCaptureImages;
    using Calibrator::saveDetectionImages;

    std::string Descriptor() const override { return "Scripted calibration"; }

    Calibration::ReprojectionErrors errors;
    std::string resultText = "new result";
    int steps = 0;

protected:
    Calibration::ReprojectionErrors CalibratePrivate(std::string& report, const Progress&) override;
};

// Statistics over count corners with the given RMSE and median.
Calibration::ReprojectionErrors Errors(int count, double rmse, double median);

// A workspace with a result directory holding an earlier calibration, and a run directory.
struct CalibrationWorkspace {
    TemporaryDirectory root;
    std::string result = root / "Calibration/Cameras";
    std::string run = root / "Temporary/Calibration/Cameras";

    CalibrationWorkspace();
    // Every file below the directory with its bytes, "name: bytes" lines in path order.
    static std::string Snapshot(const std::string& directory);
};

// Views of the first default card (11 × 9 squares) and of a smaller one, 640 × 480.
struct CardViews {
    CardViews();
    cv::Mat Card(std::size_t card, unsigned seed);
    cv::Mat Grey() const;

    std::vector<Calibration::Card> cards;
    std::vector<RenderedCard> rendered;
};

} // namespace Kor::Testing
