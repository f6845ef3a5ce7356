/*
 * Scales an image, encodes it in memory and writes the bytes through an atomic file, by path or
 * into an open folder. Both forms encode first, so unusable input throws before a file is begun.
 */
#include "Kor/Sorn/Scan/SaveImage.h"

#include <cmath>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"

namespace Kor::Sorn {

namespace {

// The image scaled and encoded in the format of the path's extension.
std::vector<uchar> EncodedImage(const std::string& path, const cv::Mat& image, double scale) {
    if (image.empty()) {
        KOR_THROW("Cannot save the image " + path + ": the image is empty.");
    }
    // The finite test is needed for NaN, which would pass the comparison with 0.
    if (!std::isfinite(scale) || scale <= 0) {
        KOR_THROW("Cannot save the image " + path + ": the scale factor must be a positive number.");
    }
    cv::Mat scaled;
    try {
        // The empty size makes OpenCV derive it from the factors: 1000 pixels at 0.25 become 250.
        cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    } catch (const cv::Exception& error) {
        KOR_THROW("Cannot save the image " + path + ": it cannot be scaled by " + std::to_string(scale) + ". " +
                  error.what());
    }
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: "logs.v2/image" has no extension,
    // "logs.v2/a.png" has ".png".
    const std::string extension =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : path.substr(dot);
    std::vector<uchar> bytes;
    bool encoded = false;
    // The encoder can fail by throwing or by returning false; both end in an exception that names
    // the path.
    try {
        encoded = cv::imencode(extension, scaled, bytes);
    } catch (const cv::Exception& error) {
        KOR_THROW("Cannot save the image " + path + ". " + error.what());
    }
    if (!encoded) {
        KOR_THROW("Cannot save the image " + path + ": the image cannot be encoded as " + extension + ".");
    }
    return bytes;
}

} // namespace

void SaveImage(const std::string& path, const cv::Mat& image, double scale) {
    const std::vector<uchar> bytes = EncodedImage(path, image, scale);
    FileSystem::AtomicFile file(path);
    file.Write(bytes.data(), bytes.size());
    // False leaves out the wait for the disk.
    file.Commit(false);
}

void SaveImage(const FileSystem::FolderHandle& folder, const std::string& name, const std::string& path,
               const cv::Mat& image, double scale) {
    const std::vector<uchar> bytes = EncodedImage(path, image, scale);
    FileSystem::AtomicFile file(folder, name);
    file.Write(bytes.data(), bytes.size());
    file.Commit(false);
}

} // namespace Kor::Sorn
