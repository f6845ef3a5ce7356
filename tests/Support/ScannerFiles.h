#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace Kor::Testing {

// A scanner workspace with a settings file and the three calibration files, as a linking engine
// downloads them.
void WriteScannerFiles(const std::string& workspace, const nlohmann::json& settings = nullptr);

} // namespace Kor::Testing
