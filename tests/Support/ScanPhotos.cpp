/*
 * Gives a workspace the least that a photographed scan consists of here: parameters with one
 * camera, and a plain photo for it.
 */
#include "Support/ScanPhotos.h"

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/Scan/ScanParameters.h"

namespace Kor::Testing {

void WriteScanPhoto(const Sorn::Workspace& workspace, std::int32_t project, std::int32_t scan) {
    Sorn::ScanParameters scanned;
    Camera& camera = scanned.cameras.emplace_back();
    camera.resolution = {32, 24};
    camera.focalLength = {30, 30};
    camera.principalPoint = {16, 12};
    camera.translation = {0.3, 0.3, -3};
    // Needed first, because imwrite does not create folders.
    std::filesystem::create_directories(workspace.ScanTextureDirectory(project, scan));
    WriteJson(workspace.ScanParametersFilename(project, scan), scanned, 4);
    // Has to match the camera's resolution: that is width by height, while cv::Mat takes the 24
    // rows first.
    cv::imwrite(workspace.ScanTextureFilename(project, scan, 0), cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 90, 160)));
}

} // namespace Kor::Testing
