#include "Kor/Sorn/Scan/SaveImage.h"

#include <cmath>

#include <opencv2/core/mat.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn {

void SaveImage(const std::string& path, const cv::Mat& image, double scale) {
    if (image.empty()) {
        KOR_THROW("Cannot save the image " + path + ": the image is empty.");
    }
    if (!std::isfinite(scale) || scale <= 0) {
        KOR_THROW("Cannot save the image " + path + ": the scale factor must be a positive number.");
    }
    cv::Mat scaled;
    try {
        cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    } catch (const cv::Exception& error) {
        KOR_THROW("Cannot save the image " + path + ": it cannot be scaled by " + std::to_string(scale) + ". " +
                  error.what());
    }
    bool written = false;
    try {
        written = cv::imwrite(path, scaled);
    } catch (const cv::Exception& error) {
        KOR_THROW("Cannot save the image " + path + ". " + error.what());
    }
    if (!written) {
        KOR_THROW("Cannot write to " + path + ".");
    }
}

} // namespace Kor::Sorn
