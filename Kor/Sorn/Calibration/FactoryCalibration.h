#pragma once

#include <string>

// Where a scanner keeps the calibration made in the factory and the logs of that run.
namespace Kor::Sorn::FactoryCalibration {

const std::string& Basename();  // "Cameras.json"
const std::string& Directory(); // "/var/quellfordstrand/dromi/Calibration"
const std::string& Filename();  // Directory() + "/" + Basename()
// "FactoryCalibrationLogs" in the user's home directory.
std::string LogsDirectory();

} // namespace Kor::Sorn::FactoryCalibration
