#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/Json.h"
#include "Kor/Core/String.h"

namespace Kor::Sorn::Descriptors::Settings {

std::string UnreadableScannerFilePath(const std::string& path) {
    return path + ".bad";
}

Scanner LoadScannerFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return {};
    }
    try {
        json document;
        ReadJson(path, document);
        return document.get<Scanner>();
    } catch (const std::exception& failure) {
        const std::string kept = UnreadableScannerFilePath(path);
        std::filesystem::rename(path, kept, error);
        if (error) {
            LOG(ERROR) << "The scanner settings in " << EscapedControls(path) << " cannot be read ("
                       << EscapedControls(failure.what()) << ") and cannot be kept as " << EscapedControls(kept) << " ("
                       << error.message() << "); the default settings are used.";
        } else {
            LOG(WARNING) << "The scanner settings in " << EscapedControls(path) << " cannot be read ("
                         << EscapedControls(failure.what()) << "); the file is kept as " << EscapedControls(kept)
                         << " and the default settings are used.";
        }
        return {};
    }
}

void SaveScannerFile(const std::string& path, const Scanner& settings) {
    json document;
    to_json(document, settings);
    WriteJson(path, document, 4);
}

} // namespace Kor::Sorn::Descriptors::Settings
