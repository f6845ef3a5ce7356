#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/StructuredLight/AdaptiveSampling.h"
#include "Kor/StructuredLight/PhaseEdges.h"
#include "Kor/StructuredLight/PhaseFilter.h"

namespace Kor::StructuredLight {

// Grid points are stored in 16 bits: columns and rows 0 to 65535.
constexpr int maximumGridSide = 65536;

// For every point of the sampling grid over the projector, the camera image position that sees
// it: samples (CV_32FC2, valid where the count is 1) and counts (CV_32S, how many camera pixel
// triangles covered the point). Triangles whose bounding box in grid space has a diagonal above
// the maximum triangle size span a phase discontinuity and are passed over.
void SampleProjections(cv::Mat& samples, cv::Mat& counts, const cv::Mat& phaseX, const cv::Mat& phaseY,
                       const cv::Mat& mask, const cv::Size& grid, double maximumTriangleSizeSquared);

// The image positions of both cameras at every grid point that each sees exactly once.
void GetProjections(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right, const cv::Mat& phaseX1,
                    const cv::Mat& phaseY1, const cv::Mat& mask1, const cv::Mat& phaseX2, const cv::Mat& phaseY2,
                    const cv::Mat& mask2, const cv::Size& grid, double maximumTriangleSize);

// The same with phase filtering, phase edges and adaptive sampling, also listing the grid point
// of every match, with progress.
void GetProjections(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right,
                    std::vector<cv::Point_<unsigned short>>& gridPoints, const cv::Mat& phaseX1,
                    const cv::Mat& phaseY1, const cv::Mat& mask1, const cv::Mat& phaseX2, const cv::Mat& phaseY2,
                    const cv::Mat& mask2, const cv::Size& grid, double maximumTriangleSize,
                    double cameraFieldOfView1, double cameraFieldOfView2, double projectorFieldOfView,
                    const PhaseEdgeDetectionParameters& edgeDetection, const PhaseFilterParameters& phaseFilter,
                    const AdaptiveSamplingParameters& adaptiveSampling,
                    const std::function<void(const std::string&)>& progress);

} // namespace Kor::StructuredLight
