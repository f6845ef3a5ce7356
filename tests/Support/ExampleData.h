#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace Kor::Testing {

// A file of an installed data package; a missing file fails the test with the package to
// install rather than letting it pass or skip.
inline std::string PackageFilePath(const std::string& path, const std::string& package) {
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("The test data " + path + " is missing: install the package " + package +
                                 " (scripts/install-dependencies.sh).");
    }
    return path;
}

// A file below the examples of the package opencv-doc, e.g. "data/left01.jpg".
inline std::string ExampleScanPath(const std::string& relative) {
    return PackageFilePath("/usr/share/doc/opencv-doc/examples/" + relative, "opencv-doc");
}

} // namespace Kor::Testing
