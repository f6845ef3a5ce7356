#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace Kor::Testing {

// A photo of the installed OpenCV examples, as stored (colour or grey).
inline cv::Mat ExamplePhoto(const std::string& name) {
    const std::string path = "/usr/share/doc/opencv-doc/examples/data/" + name;
    if (!std::filesystem::exists(path)) {
        throw std::runtime_error("The test photo " + path +
                                 " is missing: install the package opencv-doc (scripts/install-dependencies.sh).");
    }
    cv::Mat photo = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (photo.empty()) {
        throw std::runtime_error("Cannot read the test photo " + path + ".");
    }
    return photo;
}

// One row of 8-bit pixels with the given values (or a mask with 0 and 255).
inline cv::Mat Row(const std::vector<int>& values) {
    cv::Mat row(1, static_cast<int>(values.size()), CV_8UC1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        row.at<unsigned char>(0, static_cast<int>(i)) = cv::saturate_cast<unsigned char>(values[i]);
    }
    return row;
}

inline std::vector<int> Values(const cv::Mat& row) {
    std::vector<int> values;
    for (int i = 0; i < row.cols; ++i) {
        values.push_back(row.at<unsigned char>(0, i));
    }
    return values;
}

// Uniform noise of a fixed seed, so that every run sees the same image.
inline cv::Mat Noise(int rows, int cols, int type, unsigned seed) {
    cv::Mat image(rows, cols, type);
    cv::RNG random(seed);
    random.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

inline double LargestDifference(const cv::Mat& a, const cv::Mat& b) {
    return cv::norm(a, b, cv::NORM_INF);
}

// True when both images have the same size, type and pixels.
inline bool Identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || LargestDifference(a, b) == 0);
}

} // namespace Kor::Testing
