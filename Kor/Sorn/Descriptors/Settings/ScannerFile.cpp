/*
 * Loads and saves the scanner's settings as a JSON file. Loading parses the file and converts it
 * through ReadScannerDocument; a standard exception from either step leads to the file being set
 * aside and default settings being returned, so the caller can carry on.
 */
#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/String.h"

namespace Kor::Sorn::Descriptors::Settings {

std::string UnreadableScannerFilePath(const std::string& path) {
    return path + ".bad";
}

Scanner ReadScannerDocument(const json& document) {
    if (!document.is_object() && !document.is_null()) {
        KOR_THROW("The settings file holds " + KindOf(document) + ", not an object.");
    }
    Scanner settings = document.get<Scanner>();
    // Runs after the conversion, so a value of the wrong type is reported by get first; this then
    // refuses sections that the conversion passed over.
    RequireGroups(document, settings);
    return settings;
}

Scanner LoadScannerFile(const std::string& path) {
    std::error_code error;
    // With an error code this overload does not throw: a failed query counts as no file.
    if (!std::filesystem::exists(path, error)) {
        return {};
    }
    try {
        json document;
        ReadJson(path, document);
        return ReadScannerDocument(document);
    } catch (const std::exception& failure) {
        const std::string name = std::filesystem::path(path).filename().string();
        // Keeps the trailing separator: "data/a.json" gives "data/", while a bare "a.json" gives
        // an empty text, opened as the current folder below.
        const std::string folderPath = path.substr(0, path.size() - name.size());
        int renamed = 0;
        const auto folder = FileSystem::FolderHandle::Open(folderPath.empty() ? "." : folderPath, renamed);
        std::string taken;
        // A folder that could not be opened leaves its error code here, which skips the rename and
        // selects the error message.
        if (renamed == 0) {
            renamed = FileSystem::KeepAside(folder, name, name + ".bad", taken);
        }
        if (renamed != 0) {
            LOG(ERROR) << "The scanner settings in " << EscapedControls(path) << " cannot be read ("
                       << EscapedControls(failure.what()) << ") and "
                       << EscapedControls(FileSystem::KeepAsideRefusal(UnreadableScannerFilePath(path), renamed))
                       << "; the default settings are used.";
        } else {
            LOG(WARNING) << "The scanner settings in " << EscapedControls(path) << " cannot be read ("
                         << EscapedControls(failure.what()) << "); the file is kept as "
                         << EscapedControls(folderPath + taken) << " and the default settings are used.";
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
