/*
 * Supplies the paths of the factory calibration: the fixed ones are built on first use and then
 * shared by reference, which also works during static initialisation, while the logs path asks for
 * the home directory on each call.
 */
#include "Kor/Sorn/Calibration/FactoryCalibration.h"

#include "Kor/Core/FileSystem.h"

namespace Kor::Sorn::FactoryCalibration {

const std::string& Basename() {
    static const std::string basename = "Cameras.json";
    return basename;
}

const std::string& Directory() {
    static const std::string directory = "/var/quellfordstrand/dromi/Calibration";
    return directory;
}

const std::string& Filename() {
    static const std::string filename = Directory() + "/" + Basename();
    return filename;
}

std::string LogsDirectory() {
    return (FileSystem::HomeDirectory() / "FactoryCalibrationLogs").string();
}

} // namespace Kor::Sorn::FactoryCalibration
