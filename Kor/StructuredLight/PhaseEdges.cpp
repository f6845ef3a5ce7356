/*
 * Marks pixels where the decoded phase images bend sharply, as a mask of 0 and 255.
 * DetectPhaseEdges validates the parameters, shrinks wide inputs if asked, adds the squared
 * Laplacians of both phase images and enlarges the sum to the input size. It then compares the sum
 * with a squared limit derived from the fields of view, the processed width and the aperture.
 */
#include "Kor/StructuredLight/PhaseEdges.h"

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>

#include <glog/logging.h>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::StructuredLight {

namespace {

constexpr double degreesToRadians = 0.017453292519943295;

// The gain of the Sobel-based Laplacian grows steeply with its aperture; dividing it out keeps
// one threshold scale for every radius.
double NormalizingFactor(int radius) {
    // Indexed by radius 1 to 5, the range ValidatePhaseEdgeDetection lets through; another radius
    // would read outside the table.
    constexpr double factors[] = {4, 32, 384, 5120, 71680};
    return factors[radius - 1];
}

// Stream formatting keeps tiny values readable in messages: 1e-9 prints as 1e-09, where
// std::to_string would give 0.000000.
std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

cv::Mat GetLaplacianSquared(const cv::Mat& image, int laplacianKernelRadius, int gaussianBlurRadius,
                            double gaussianBlurStdDev) {
    cv::Mat source;
    if (image.type() == CV_32FC1) {
        source = image;
    } else {
        image.convertTo(source, CV_32F);
    }
    if (gaussianBlurRadius > 0) {
        // An odd side, as OpenCV requires, with the centre pixel in the middle: radius 2 gives 5.
        const int side = 2 * gaussianBlurRadius + 1;
        cv::GaussianBlur(source, source, cv::Size(side, side), gaussianBlurStdDev, 0, cv::BORDER_REFLECT_101);
    }
    cv::Mat laplacian;
    cv::Laplacian(source, laplacian, CV_32F, 2 * laplacianKernelRadius + 1, 1, 0, cv::BORDER_REFLECT_101);
    // Squaring drops the sign, so the responses of the two phase images can't cancel when the
    // caller adds them.
    return laplacian.mul(laplacian);
}

void ValidatePhaseEdgeDetection(const PhaseEdgeDetectionParameters& parameters) {
    const int radius = parameters.laplacianKernelRadius;
    if (radius < 1 || radius > 5) {
        KOR_THROW("Laplacian kernel radius " + std::to_string(radius) + " is unsupported.");
    }
    if (parameters.gaussianBlurRadius > maximumGaussianBlurRadius) {
        KOR_THROW("Gaussian blur radius " + std::to_string(parameters.gaussianBlurRadius) + " is unsupported.");
    }
    const double deviation = parameters.gaussianBlurStdDev;
    // The deviation matters only when a blur is applied; a radius of 0 or less skips it, so any
    // deviation passes then.
    if (parameters.gaussianBlurRadius > 0 && !(std::isfinite(deviation) && deviation > 0)) {
        KOR_THROW("Gaussian blur standard deviation " + Number(deviation) + " is unsupported.");
    }
    if (!std::isfinite(parameters.threshold)) {
        KOR_THROW("Phase edge threshold " + Number(parameters.threshold) + " is unsupported.");
    }
}

cv::Mat DetectPhaseEdges(const cv::Mat& phaseX, const cv::Mat& phaseY, double cameraFieldOfView,
                         double projectorFieldOfView, const PhaseEdgeDetectionParameters& parameters) {
    const auto start = std::chrono::steady_clock::now();
    ValidatePhaseEdgeDetection(parameters);
    const int radius = parameters.laplacianKernelRadius;

    cv::Mat x = phaseX;
    cv::Mat y = phaseY;
    // A maximum width of 0 or less turns the reduction off.
    const bool reduced =
        parameters.maximumWidthForProcessing > 0 && phaseX.cols > parameters.maximumWidthForProcessing;
    if (reduced) {
        // One scale for both axes and both images keeps the aspect ratio and equal sizes, which
        // the sum below needs. A maximum of 640 turns 1280 x 1024 into 640 x 512.
        const double scale = static_cast<double>(parameters.maximumWidthForProcessing) / phaseX.cols;
        cv::resize(phaseX, x, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::resize(phaseY, y, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    cv::Mat laplacian =
        GetLaplacianSquared(x, radius, parameters.gaussianBlurRadius, parameters.gaussianBlurStdDev) +
        GetLaplacianSquared(y, radius, parameters.gaussianBlurRadius, parameters.gaussianBlurStdDev);
    if (reduced) {
        cv::resize(laplacian, laplacian, phaseX.size(), 0, 0, cv::INTER_LINEAR);
    }

    // The processed width, not the input's: after shrinking, the phase changes more from pixel to
    // pixel. With equal fields of view and 1280 columns the expected step is 1/1280.
    const double width = x.cols;
    const double expectedStep = std::tan(cameraFieldOfView / 2 * degreesToRadians) /
                                (std::tan(projectorFieldOfView / 2 * degreesToRadians) * width);
    // At 1280 columns this is 0.1 + 0.1 = 0.2, or 0.3 for radius 1.
    double widthFactor = width * 7.8125e-5 + 0.1;
    if (radius == 1) {
        widthFactor *= 1.5;
    }
    const double root = NormalizingFactor(radius) * expectedStep * widthFactor * parameters.threshold;
    cv::Mat edges;
    // The limit is squared because the Laplacians are. The comparison is strict, so a value equal
    // to the limit is no edge.
    cv::threshold(laplacian, edges, root * root, 255, cv::THRESH_BINARY);
    // Turns the float mask into 8 bits per pixel.
    cv::convertScaleAbs(edges, edges);
    LOG(INFO) << "Detect phase edges [" << ElapsedMilliseconds(start) << " ms]";
    return edges;
}

} // namespace Kor::StructuredLight
