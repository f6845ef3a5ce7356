#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/StructuredLight/AdaptiveSampling.h"
#include "Kor/StructuredLight/CaptureBuffers.h"
#include "Kor/StructuredLight/ClipPoints.h"
#include "Kor/StructuredLight/PhaseEdges.h"
#include "Kor/StructuredLight/PhaseFilter.h"

namespace Kor::Geometry {
class Mesh;
}

namespace Kor::StructuredLight {

class Capture;

// Mirrors the protocol's normal estimation settings. Capture meshes take their normals from
// their triangles, so processing carries these without reading them.
struct NormalEstimationParameters {
    std::int32_t method = 1;  // 0: least squares, 1: Open3D
    std::int32_t maximumNeighbourCount = 30;
    float maximumNeighbourRadius = 1.0f;
    bool useMaximumNeighbourCount = true;
    bool useMaximumNeighbourRadius = false;
};

// A point stays when at least neighbourCount other points of its grid window lie within
// neighbourRadius (world units).
struct OutlierRemovalParameters {
    std::int32_t neighbourCount = 10;
    float neighbourRadius = 2.0f;
};

struct CaptureParameters {
    cv::Size projectorSize{854, 480};
    float projectorFieldOfView = 46.0f;  // horizontal, degrees
    float projectorSampleRate = 1.0f;    // grid samples per projector pixel, when imageSampleRate <= 0
    float imageSampleRate = 1.0f;        // grid samples per camera pixel; > 0 takes precedence
    PhaseEdgeDetectionParameters edgeDetection;
    PhaseFilterParameters phaseFilter;
    AdaptiveSamplingParameters adaptiveSampling;
    std::vector<PointClippingParameters> pointClipping;  // applied in list order
    NormalEstimationParameters normalEstimation;
    OutlierRemovalParameters outlierRemoval;
    std::int32_t outlierWindowRadius = 3;  // grid cells; 0 or less: no outlier test
    float maximumEdgeLength = 2.0f;        // world units
};

// Largest outlier window radius accepted: the test visits (2r + 1)^2 cells per point.
constexpr int maximumOutlierWindowRadius = 16;
// Largest sampling grid accepted, in cells: each costs 12 bytes per camera while matching.
constexpr double maximumGridCells = 67108864.0;  // 2^26

// The sampling grid and tolerances one capture is matched with.
struct SamplingGrid {
    cv::Size size;
    double imageSampleRate = 0;      // grid cells one camera pixel spans
    double projectorSampleRate = 0;  // grid cells per projector pixel
    double toleranceX = 0;           // phase tolerances, in grid cells
    double toleranceY = 0;
    double maximumTriangleSize = 0;  // grid cells
};

// Derives the grid from the cameras, the projector and the sample rates; refuses a grid that
// grid points (16 bits each) or memory cannot hold.
SamplingGrid ComputeSamplingGrid(const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                                 const CaptureParameters& parameters, int frequencyX, int frequencyY);

// The triangle mesh of the surface that both cameras and the projector saw in one finalized
// capture pair, in the coordinates that the frame maps into the cameras' world. Progress texts
// go through progress before each step.
Kor::Geometry::Mesh ProcessCapture(const Capture& left, const Capture& right, const Kor::Camera& leftCamera,
                                   const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                                   const CaptureParameters& parameters,
                                   const std::function<void(const std::string&)>& progress);
// The same in the working memory that an earlier capture of the scan left in buffers, which the
// next capture takes over in turn; the mesh comes out the same to the last bit.
Kor::Geometry::Mesh ProcessCapture(const Capture& left, const Capture& right, const Kor::Camera& leftCamera,
                                   const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                                   const CaptureParameters& parameters,
                                   const std::function<void(const std::string&)>& progress, CaptureBuffers& buffers);

// Connects the points along the sampling grid: the CV_32S index image holds, per grid point,
// the index of its point or a negative value for none. Every grid cell with 3 or 4 points gives
// its triangles unless one of their edges is longer than maximumEdgeLength, which cuts the mesh
// at depth jumps. Points no triangle uses are dropped; normals come from the triangles.
Kor::Geometry::Mesh CreateMesh(const std::vector<cv::Vec3f>& points, const cv::Mat& gridIndices,
                               double maximumEdgeLength);

} // namespace Kor::StructuredLight
