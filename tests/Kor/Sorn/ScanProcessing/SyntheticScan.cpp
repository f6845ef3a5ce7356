/*
 * Builds the input of a scan from a synthetic rig: a workspace with camera calibration and a scans
 * folder, then rendered captures handed over image by image. The workspace has to outlive its use
 * by the scans that NewScan sets up in it, and AddCapture fills such a scan before it is
 * processed.
 */
#include "SyntheticScan.h"

#include <filesystem>

#include "Support/SyntheticScanner/RigCalibration.h"

namespace Kor::Testing {

void AddCapture(Sorn::Scan& scan, const SyntheticScanner& scanner, int index, double angle) {
    for (const auto& capture : RenderCapture(scanner, scan, index, angle, scan.TexturesRequired())) {
        for (int camera = 0; camera < 2; ++camera) {
            const cv::Mat& image = capture->images[static_cast<std::size_t>(camera)];
            // A texture is told apart by camera and capture alone, while a pattern image also
            // needs its orientation, frequency and phase.
            if (capture->texture) {
                scan.AddTexture(image, camera, index);
            } else {
                scan.AddImage(image, camera, capture->orientation, capture->frequency, capture->phase, index, angle);
            }
        }
    }
}

// The header declares root before workspace, so the folder exists by the time the path below it is
// formed; swapping the two members would break this.
SyntheticScanWorkspace::SyntheticScanWorkspace(const Rig& rig) : workspace(root / "Workspace") {
    std::filesystem::create_directories(workspace.CameraCalibrationDirectory());
    WriteCameraCalibration(rig, scanFocus, workspace.CameraCalibrationFilename());
    std::filesystem::create_directories(workspace.ScansDirectory(1));
}

std::unique_ptr<Sorn::Scan> SyntheticScanWorkspace::NewScan(const Sorn::Settings::Scan& settings) const {
    return std::make_unique<Sorn::Scan>(scanFocus, scanFocus, workspace.ScansDirectory(1),
                                        workspace.TemporaryScanDirectory(), workspace.CalibrationCardFilename(),
                                        workspace.CameraCalibrationFilename(),
                                        workspace.TurntableCalibrationFilename(), settings);
}

std::size_t FileCount(const std::string& directory) {
    std::size_t count = 0;
    // Iterating a folder that does not exist throws, so this check is what makes the count 0.
    if (std::filesystem::exists(directory)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
            count += entry.is_regular_file() ? 1 : 0;
        }
    }
    return count;
}

} // namespace Kor::Testing
