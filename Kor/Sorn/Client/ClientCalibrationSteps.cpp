#include "Kor/Sorn/Client/ClientCalibrationSteps.h"

#include <filesystem>

#include "Kor/Sorn/Descriptors/PixelPayload.h"
#include "Kor/Sorn/Descriptors/TestImage.h"

namespace Kor::Sorn {

void AddCalibrationPair(Calibration::Calibrator& calibrator, const std::map<int, WebSocket::Buffer>& pair, int pose) {
    // Both headers are checked first, so that a refused pair records neither image.
    Descriptors::TestImage headers[2];
    for (int camera = 0; camera < 2; ++camera) {
        const auto& buffer = pair.at(camera);
        headers[camera] = buffer.descriptor.get<Descriptors::TestImage>();
        Descriptors::CheckPayload(headers[camera], buffer.data.size());
    }
    for (int camera = 0; camera < 2; ++camera) {
        const auto& header = headers[camera];
        auto& bytes = pair.at(camera).data;
        // The pixels are only read while the capture is recorded, so they stay in the payload.
        const cv::Mat image(header.rows, header.cols, header.type, const_cast<char*>(bytes.data()),
                            static_cast<std::size_t>(header.step));
        calibrator.AddCapture(image, header.focus, camera, pose);
    }
}

void CopyCalibrationResult(const std::string& result, const std::string& copy) {
    std::filesystem::copy_file(result, copy, std::filesystem::copy_options::overwrite_existing);
}

} // namespace Kor::Sorn
