#pragma once

#include <map>
#include <string>

#include <opencv2/core/mat.hpp>

#include "Kor/Sorn/Calibration/Calibrator.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

// Records an image pair of a calibration task (buffers 0 and 1, each with its test-image header)
// as the captures of cameras 0 and 1 at the pose. A header that promises more pixels than its
// payload holds is refused before any pixel is read.
void AddCalibrationPair(Calibration::Calibrator& calibrator, const std::map<int, WebSocket::Buffer>& pair, int pose);

// Keeps a copy of a result file for comparison, replacing an older copy.
void CopyCalibrationResult(const std::string& result, const std::string& copy);

} // namespace Kor::Sorn
