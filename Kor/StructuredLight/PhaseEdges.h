#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

struct PhaseEdgeDetectionParameters {
    double threshold = 1.0;               // scale of the edge threshold; larger marks fewer pixels
    std::int32_t laplacianKernelRadius = 2;  // 1 to 5; aperture 2r + 1
    std::int32_t gaussianBlurRadius = 0;     // 0 or less: no blur; else a (2r + 1)-wide kernel
    double gaussianBlurStdDev = 1.0;      // pixels
    std::int32_t maximumWidthForProcessing = 0;  // 0 or less: full size
};

// Largest blur radius accepted: larger kernels only cost time and memory on camera images.
constexpr int maximumGaussianBlurRadius = 64;

// The squared Laplacian (CV_32FC1) of the image, optionally blurred first.
cv::Mat GetLaplacianSquared(const cv::Mat& image, int laplacianKernelRadius, int gaussianBlurRadius,
                            double gaussianBlurStdDev);

// Refuses radii and deviations the edge detection cannot use, before any image work.
void ValidatePhaseEdgeDetection(const PhaseEdgeDetectionParameters& parameters);

// 255 where the phases of a camera bend more sharply than the phase change expected between
// neighbouring pixels allows (fields of view horizontal, in degrees), else 0.
cv::Mat DetectPhaseEdges(const cv::Mat& phaseX, const cv::Mat& phaseY, double cameraFieldOfView,
                         double projectorFieldOfView, const PhaseEdgeDetectionParameters& parameters);

} // namespace Kor::StructuredLight
