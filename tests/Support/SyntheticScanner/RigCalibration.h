#pragma once

#include <string>

#include "Kor/Core/Pose.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace Kor::Testing {

// The workspace calibration files of a synthetic rig, as an accepted calibration run leaves
// them: both cameras with one focus entry at the given focus value, and for the turntable file
// also the turntable pose (its axis is the pose's z axis, its centre the pose's origin).
void WriteCameraCalibration(const Rig& rig, int focus, const std::string& path);
void WriteTurntableCalibration(const Rig& rig, int focus, const Kor::Pose& turntable, const std::string& path);

// The default rig with its projector as scan processing models it (854 x 480 pixels, 46 degrees
// across) and cameras at the Low processing size, or at a size of their own.
Rig ScanRig(cv::Size cameraSize = {528, 392});

} // namespace Kor::Testing
