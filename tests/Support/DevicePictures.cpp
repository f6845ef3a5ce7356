/*
 * Makes small test pictures whose pixels follow from row and column, so that a shifted, flipped or
 * transposed result differs from the expected one.
 */
#include "Support/DevicePictures.h"

#include <opencv2/imgproc.hpp>

namespace Kor::Testing {

SyntheticImage VideoPicture(int camera) { return MakeYU12(64, 48, 72, camera); }

cv::Mat CapturePicture(int camera, bool grayscale) {
    cv::Mat picture(30, 40, CV_8UC3);
    for (int row = 0; row < picture.rows; ++row) {
        for (int column = 0; column < picture.cols; ++column) {
            // In BGR order. Blue reaches 39 * 6 = 234 and green 29 * 8 = 232, so neither wraps.
            // Red tells the cameras apart: 40 for camera 0, 140 for camera 1; from camera 3 on it
            // would wrap.
            picture.at<cv::Vec3b>(row, column) = cv::Vec3b(static_cast<std::uint8_t>(column * 6),
                                                           static_cast<std::uint8_t>(row * 8),
                                                           static_cast<std::uint8_t>(40 + 100 * camera));
        }
    }
    if (grayscale) {
        cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
    }
    return picture;
}

cv::Mat DepthPicture() {
    cv::Mat depth(24, 32, CV_32F);
    for (int row = 0; row < depth.rows; ++row) {
        for (int column = 0; column < depth.cols; ++column) {
            // Runs from 100 to 100 + 310 + 57.5 = 467.5 in multiples of 0.5, which a float holds
            // exactly.
            depth.at<float>(row, column) = 100.0F + 10.0F * static_cast<float>(column) + 2.5F * static_cast<float>(row);
        }
    }
    return depth;
}

cv::Mat TexturePicture() {
    // The same size as the depth picture, so each depth has its colour.
    cv::Mat texture(24, 32, CV_8UC3);
    for (int row = 0; row < texture.rows; ++row) {
        for (int column = 0; column < texture.cols; ++column) {
            texture.at<cv::Vec3b>(row, column) =
                cv::Vec3b(static_cast<std::uint8_t>(column * 8), 128, static_cast<std::uint8_t>(row * 10));
        }
    }
    return texture;
}

} // namespace Kor::Testing
