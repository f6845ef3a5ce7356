/*
 * Turns a focus run's result into text and into files on disk. Save writes the report first, then
 * clears the images of an earlier run, then encodes and writes the new ones. The image names are
 * built in Save and recognised again by IsSampleImageName, so both sides must agree on prefix,
 * extension and padding. Failures to create, list, remove or encode end in an exception that names
 * the path, and steps already done are not undone.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/ImageProcessing/AutoFocus.h"

namespace Kor::ImageProcessing::AutoFocus {

namespace fs = std::filesystem;

namespace {

const std::string kImagePrefix = "img-";
const std::string kImageExtension = ".jpg";

// Four is a minimum width, not a limit: 7 gives "0007" and 12345 stays "12345". The classic locale
// keeps digit grouping out of the file names.
std::string Padded(int number) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::setw(4) << std::setfill('0') << number;
    return text.str();
}

// The lower bound of four matches Padded's width. The cast is needed because isdigit is undefined
// for negative char values.
bool IsNumber(const std::string& text) {
    return text.size() >= 4 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Only the names Save gives its images: the folder may hold a user's own photos.
bool IsSampleImageName(const std::string& name) {
    // The length test comes first so that the subtraction for the substring below cannot wrap
    // around.
    if (name.size() <= kImagePrefix.size() + kImageExtension.size() ||
        name.compare(0, kImagePrefix.size(), kImagePrefix) != 0 ||
        name.compare(name.size() - kImageExtension.size(), kImageExtension.size(), kImageExtension) != 0) {
        return false;
    }
    const std::string numbers =
        name.substr(kImagePrefix.size(), name.size() - kImagePrefix.size() - kImageExtension.size());
    const auto dash = numbers.find('-');
    // For "img-0003-0120.jpg" the parts are "0003" and "0120". A further dash would land in the
    // second part and fail the digit test.
    return dash != std::string::npos && IsNumber(numbers.substr(0, dash)) && IsNumber(numbers.substr(dash + 1));
}

void RemoveEarlierImages(const fs::path& folder) {
    std::error_code error;
    // Paths are collected before removal, since it is unspecified whether a directory iterator
    // notices files deleted during the walk.
    std::vector<fs::path> earlier;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        // An entry whose type cannot be read is passed over and does not end the listing.
        std::error_code ignored;
        if (entry->is_regular_file(ignored) && IsSampleImageName(entry->path().filename().string())) {
            earlier.push_back(entry->path());
        }
    }
    if (error) {
        KOR_THROW("Cannot list the folder " + folder.string() + ": " + error.message() + ".");
    }
    for (const fs::path& path : earlier) {
        // remove also returns false, without an error, when the file is already gone; that counts
        // as success.
        if (!fs::remove(path, error) && error) {
            KOR_THROW("Cannot remove " + path.string() + ": " + error.message() + ".");
        }
    }
}

void WriteImage(const std::string& path, const cv::Mat& image) {
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode(kImageExtension, image, bytes);
    } catch (const cv::Exception&) {
        // A thrown encoder error and a false return lead to the same message below.
        encoded = false;
    }
    if (!encoded) {
        KOR_THROW("Cannot write to " + path + ": the image cannot be encoded as JPEG.");
    }
    FileSystem::WriteFileAtomically(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace

std::string Result::Report() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Sample\tFocus\tSharpness\n";
    int smallestFocus = std::numeric_limits<int>::max();
    int largestFocus = -1;
    double smallestSharpness = std::numeric_limits<double>::max();
    double largestSharpness = -1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        // The stream's default precision applies, so a sharpness of 12.345678 prints as 12.3457.
        text << i << "\t" << sample.focus << "\t" << sample.sharpness << "\n";
        smallestFocus = std::min(smallestFocus, sample.focus);
        largestFocus = std::max(largestFocus, sample.focus);
        smallestSharpness = std::min(smallestSharpness, sample.sharpness);
        largestSharpness = std::max(largestSharpness, sample.sharpness);
    }
    text << "\n";
    text << "Convergence:     " << state << "\n";
    text << "Focus Range:     " << smallestFocus << " - " << largestFocus << "\n";
    text << "Sharpness Range: " << smallestSharpness << " - " << largestSharpness << "\n";
    text << "Best focus:      " << bestFocus << "\n";
    return text.str();
}

void Result::Save(const std::string& folder) const {
    const fs::path directory(folder);
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        KOR_THROW("Cannot create the folder " + folder + ": " + error.message() + ".");
    }
    // Written before the removal, so a failed report leaves the earlier images in place.
    FileSystem::WriteFileAtomically((directory / "report.txt").string(), Report());
    RemoveEarlierImages(directory);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        // Skipped samples still use up their index, so the number in an image's name matches its
        // row in the report.
        if (sample.image.empty()) {
            continue;
        }
        const std::string name =
            kImagePrefix + Padded(static_cast<int>(i)) + "-" + Padded(sample.focus) + kImageExtension;
        WriteImage((directory / name).string(), sample.image);
    }
}

} // namespace Kor::ImageProcessing::AutoFocus
