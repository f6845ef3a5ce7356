#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/Scan/Turntable.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// A workspace as far as a scan sees it: a project's scans directory, the temporary scan
// directory and calibration files of a known rig (two 1280 × 960 cameras calibrated at focus 20
// and a turntable 500 mm in front of them whose axis leans 30 degrees towards them). The cards
// file is absent, so scans use the default cards.
class ScanWorkspace {
public:
    static constexpr int focus = 20;
    static constexpr int cameraWidth = 1280;
    static constexpr int cameraHeight = 960;

    ScanWorkspace();

    std::string Root() const { return _root.Path().string(); }
    std::string ScansDirectory() const { return _root / "Project-1/Scans"; }
    std::string TemporaryDirectory() const { return _root / "Temporary/Scan"; }
    std::string CardsFilename() const { return _root / "Calibration/Cards.json"; }
    std::string CameraCalibrationFilename() const { return _root / "Calibration/Cameras/Cameras.json"; }
    std::string TurntableCalibrationFilename() const { return _root / "Calibration/Turntable/Turntable.json"; }

    std::unique_ptr<Sorn::Scan> MakeScan(const Sorn::Settings::Scan& settings) const;

    static Sorn::Turntable CalibratedTurntable();

    // Every file and directory below the root, relative to it, sorted.
    std::vector<std::string> Files() const;

private:
    Kor::Testing::TemporaryDirectory _root;
};

// Requests as the scan tests vary them.
Sorn::Settings::Scan TurntableRequest(int sweep, int scans);
Sorn::Settings::Scan CaptureRequest(bool texture, bool calibrationCard);

} // namespace Kor::Testing
