/*
 * Sets up a workspace folder on disk for tests: the given JSON becomes the settings file, and each
 * calibration file holds a small JSON object with its own path inside the workspace, so a test can
 * tell which file was read.
 */
#include "Support/ScannerFiles.h"

#include <filesystem>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

void WriteScannerFiles(const std::string& workspace, const nlohmann::json& settings) {
    const Sorn::Workspace files(workspace);
    std::filesystem::create_directories(files.SettingsDirectory());
    WriteFileBytes(files.ScannerSettingsFilename(), settings.dump(4));
    for (const auto& path : {files.CalibrationCardFilename(), files.CameraCalibrationFilename(),
                             files.TurntableCalibrationFilename()}) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFileBytes(path, nlohmann::json{{"from", "scanner"}, {"file", path.substr(workspace.size())}}.dump());
    }
}

} // namespace Kor::Testing
