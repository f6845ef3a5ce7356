#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace Kor::StructuredLight {

struct PhaseFilterParameters {
    std::int32_t kernelRadius = 0;     // 0 or less: no filtering; else the neighbourhood radius
    double spatialWeightStdDev = 0.0;  // 0 or less: every neighbour weighs 1
};

// Largest neighbourhood radius accepted: the kernel and the per-pixel samples grow with its
// square.
constexpr int maximumPhaseFilterRadius = 32;

// One neighbour of the filter kernel; offset is y * row length + x in the padded images.
struct KernelData {
    std::int32_t x;
    std::int32_t y;
    std::int32_t offset;
    double weight;
};

// One sample of a plane fit, relative to the pixel being filtered.
struct PlanePoint {
    double x;
    double y;
    double phaseX;
    double phaseY;
    double weight;
};

// Refuses a neighbourhood radius beyond maximumPhaseFilterRadius.
void ValidatePhaseFilter(const PhaseFilterParameters& parameters);

// Replaces the phases of every pixel of the mask by a weighted plane fitted to the valid pixels
// around it. The neighbourhood stops at the first invalid pixel in each direction, so the fit
// never reaches across a gap or an edge. Pixels outside the mask keep their phases.
void PhaseFilter(cv::Mat& filteredX, cv::Mat& filteredY, const cv::Mat& phaseX, const cv::Mat& phaseY,
                 const cv::Mat& mask, const PhaseFilterParameters& parameters);

} // namespace Kor::StructuredLight
