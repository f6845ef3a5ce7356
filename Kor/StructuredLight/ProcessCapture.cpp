#include "Kor/StructuredLight/ProcessCapture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FillInBands.h"
#include "Kor/Core/HugePages.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/Internal/TriangulateInBatches.h"
#include "Kor/StructuredLight/Projections.h"

namespace Kor::StructuredLight {

namespace {

// 1 / (sqrt(3) * pi): the phase error of the finest fringe period, as a fraction of it.
constexpr double phaseToleranceFactor = 0.18377629847393068;

template <typename Values>
bool AllFinite(const Values& values) {
    return std::all_of(std::begin(values), std::end(values), [](double v) { return std::isfinite(v); });
}

// Camera::IsValid lets infinite and not-a-number values through where its comparisons happen to
// pass; any of them here would triangulate every point to nonsense.
bool IsUsable(const Kor::Camera& camera) {
    return camera.IsValid() && AllFinite(camera.focalLength.val) && AllFinite(camera.principalPoint.val) &&
           AllFinite(camera.distortion) && AllFinite(camera.rotation.val) && AllFinite(camera.translation.val);
}

void ValidateInputs(const Capture& left, const Capture& right, const Kor::Camera& leftCamera,
                    const Kor::Camera& rightCamera, const CaptureParameters& parameters) {
    if (!left.IsFinalized() || !right.IsFinalized()) {
        KOR_THROW("Cannot process capture.  The captures have not been finalized.");
    }
    if (!IsUsable(leftCamera)) {
        KOR_THROW("The left camera parameters are invalid.");
    }
    if (!IsUsable(rightCamera)) {
        KOR_THROW("The right camera parameters are invalid.");
    }
    if (cv::Size(left.Width(), left.Height()) != leftCamera.resolution) {
        KOR_THROW("The capture size does not match the camera 1.");
    }
    if (cv::Size(right.Width(), right.Height()) != rightCamera.resolution) {
        KOR_THROW("The capture size does not match the camera 2.");
    }
    if (parameters.projectorSize.width < 1 || parameters.projectorSize.height < 1) {
        KOR_THROW("The projector size must be greater than zero.");
    }
    if (!(parameters.projectorFieldOfView > 0 && parameters.projectorFieldOfView < 180)) {
        KOR_THROW("The projector field of view must be greater than zero and less than 180.");
    }
    if (parameters.imageSampleRate <= 0) {
        const float rate = parameters.projectorSampleRate;
        if (!(rate > 0)) {
            KOR_THROW("At least one of imageSampleRate or projectorSampleRate must be greater than zero");
        }
        if (static_cast<double>(static_cast<float>(parameters.projectorSize.width)) * rate < 1 ||
            static_cast<double>(static_cast<float>(parameters.projectorSize.height)) * rate < 1) {
            KOR_THROW("The projector pixel sampling is too small.");
        }
    }
}

// Settings that would make a step run without bound are refused before any work. Values that
// are not numbers need no refusal: they fail the comparisons they meet, and none of them sizes
// or bounds anything.
void ValidateSteps(const CaptureParameters& parameters) {
    ValidatePhaseFilter(parameters.phaseFilter);
    if (parameters.phaseFilter.kernelRadius > 0 ||
        parameters.adaptiveSampling.type != AdaptiveSamplingParameters::Type::None) {
        ValidatePhaseEdgeDetection(parameters.edgeDetection);
    }
    if (parameters.outlierWindowRadius > maximumOutlierWindowRadius) {
        KOR_THROW("Outlier window radius " + std::to_string(parameters.outlierWindowRadius) + " is unsupported.");
    }
}

// The index image inside a border of radius cells without points, copied in bands of rows.
void Bordered(const cv::Mat& gridIndices, int radius, cv::Mat& padded) {
    padded.create(gridIndices.rows + 2 * radius, gridIndices.cols + 2 * radius, CV_32SC1);
    PreferHugePages(padded.data, padded.total() * padded.elemSize());
    ParallelBands(static_cast<std::uint64_t>(padded.rows), [&](std::uint64_t begin, std::uint64_t end) {
        for (auto y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
            std::int32_t* row = padded.ptr<std::int32_t>(y);
            const int source = y - radius;
            if (source < 0 || source >= gridIndices.rows) {
                std::fill(row, row + padded.cols, -1);
                continue;
            }
            const std::int32_t* from = gridIndices.ptr<std::int32_t>(source);
            std::fill(row, row + radius, -1);
            std::copy(from, from + gridIndices.cols, row + radius);
            std::fill(row + radius + gridIndices.cols, row + padded.cols, -1);
        }
    });
}

// A point stays when enough points of its window lie close to it. Counts read only a copy of
// the index image, so a removal never changes another point's count. Counting stops once a
// point has enough, which on a surface is soon: the nearest cells of the window come first.
void RemoveOutliers(cv::Mat& gridIndices, const std::vector<cv::Vec3f>& points, int radius,
                    const OutlierRemovalParameters& parameters) {
    const auto start = std::chrono::steady_clock::now();
    cv::Mat padded;
    Bordered(gridIndices, radius, padded);
    std::vector<cv::Point> cells;
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            if (dx != 0 || dy != 0) {
                cells.emplace_back(dx, dy);
            }
        }
    }
    std::stable_sort(cells.begin(), cells.end(),
                     [](const cv::Point& a, const cv::Point& b) { return a.dot(a) < b.dot(b); });
    std::vector<int> offsets;
    for (const cv::Point& cell : cells) {
        offsets.push_back(cell.y * padded.cols + cell.x);
    }
    const float radiusSquared = parameters.neighbourRadius * parameters.neighbourRadius;
    std::atomic<std::uint64_t> removed{0};
    // Only rows on the object cost anything: small pieces of rows go to whichever thread is free.
    constexpr std::uint64_t rowsPerPiece = 8;
    const auto rows = static_cast<std::uint64_t>(gridIndices.rows);
    ParallelPieces(rows, rowsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        std::uint64_t removedHere = 0;
        for (auto y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
            const std::int32_t* row = padded.ptr<std::int32_t>(y + radius) + radius;
            std::int32_t* target = gridIndices.ptr<std::int32_t>(y);
            for (int x = 0; x < gridIndices.cols; ++x) {
                const std::int32_t p = row[x];
                if (p < 0) {
                    continue;
                }
                int close = 0;
                for (int offset : offsets) {
                    const std::int32_t q = row[x + offset];
                    if (q < 0) {
                        continue;
                    }
                    const float dx = points[q][0] - points[p][0];
                    const float dy = points[q][1] - points[p][1];
                    const float dz = points[q][2] - points[p][2];
                    if (dx * dx + dy * dy + dz * dz <= radiusSquared && ++close == parameters.neighbourCount) {
                        break;
                    }
                }
                if (close < parameters.neighbourCount) {
                    target[x] = -1;
                    ++removedHere;
                }
            }
        }
        removed += removedHere;
    });
    LOG(INFO) << "Removed " << removed.load() << " outliers [" << ElapsedMilliseconds(start) << " ms]";
}

// Points of a capture, in pieces on all cores.
constexpr std::uint64_t pointsPerPiece = 16384;

// Flags the points that a clipping region removes by leaving their grid points without an index;
// every point the regions keep gets its index at its grid point. Every match has a grid point
// of its own, so pieces write disjoint cells. Returns how many points the regions removed.
std::uint64_t ClipOntoGrid(const std::vector<cv::Vec3f>& points,
                           const std::vector<cv::Point_<unsigned short>>& gridPoints,
                           const std::vector<PointClippingParameters>& regions, cv::Mat& indices) {
    // Every point meets every region: one of an unknown type fails the step before any point.
    for (const PointClippingParameters& region : regions) {
        if (!IsKnownClipType(region.type)) {
            KOR_THROW("Unhandled point clipping type.");
        }
    }
    std::atomic<std::uint64_t> clipped{0};
    ParallelPieces(points.size(), pointsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        std::uint64_t clippedHere = 0;
        for (std::uint64_t i = begin; i < end; ++i) {
            if (KeptByAll(points[i], regions)) {
                indices.at<std::int32_t>(gridPoints[i].y, gridPoints[i].x) = static_cast<std::int32_t>(i);
            } else {
                ++clippedHere;
            }
        }
        clipped += clippedHere;
    });
    return clipped.load();
}

// The matched points, triangulated, into buffers.points, with the grid image that indexes those
// the clipping kept in buffers.indices. The match lists end here, before the mesh is built.
void TriangulateGrid(const Capture& left, const Capture& right, const Kor::Camera& leftCamera,
                     const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                     const CaptureParameters& parameters, const SamplingGrid& sampling,
                     const std::function<void(const std::string&)>& progress, CaptureBuffers& buffers) {
    const double leftFieldOfView = Kor::FieldOfView(leftCamera.focalLength[0], leftCamera.resolution.width);
    const double rightFieldOfView = Kor::FieldOfView(rightCamera.focalLength[0], rightCamera.resolution.width);
    std::vector<cv::Point2f> leftPositions, rightPositions;
    std::vector<cv::Point_<unsigned short>> gridPoints;
    GetProjections(leftPositions, rightPositions, gridPoints, left.PhaseX(), left.PhaseY(), left.Mask(), right.PhaseX(),
                   right.PhaseY(), right.Mask(), sampling.size, sampling.maximumTriangleSize, leftFieldOfView,
                   rightFieldOfView, parameters.projectorFieldOfView, parameters.edgeDetection, parameters.phaseFilter,
                   parameters.adaptiveSampling, progress);

    progress("Triangulating points");
    cv::Mat& indices = buffers.indices;
    indices.create(sampling.size, CV_32SC1);
    FillInBands(indices, -1);
    TriangulateInBatches(leftPositions, rightPositions, leftCamera, rightCamera, frame, buffers.points);

    progress("Clipping points");
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t clipped = ClipOntoGrid(buffers.points, gridPoints, parameters.pointClipping, indices);
    LOG(INFO) << "Clipped " << clipped << " points [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace

SamplingGrid ComputeSamplingGrid(const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                                 const CaptureParameters& parameters, int frequencyX, int frequencyY) {
    SamplingGrid grid;
    const double cameraFocal = std::max(leftCamera.focalLength[0], rightCamera.focalLength[0]);
    const double projectorFocal = Kor::FocalLength(parameters.projectorFieldOfView, parameters.projectorSize.width);
    if (parameters.imageSampleRate > 0) {
        grid.imageSampleRate = parameters.imageSampleRate;
        grid.projectorSampleRate = cameraFocal / projectorFocal * parameters.imageSampleRate;
    } else {
        grid.projectorSampleRate = parameters.projectorSampleRate;
        grid.imageSampleRate = projectorFocal / cameraFocal * parameters.projectorSampleRate;
    }
    const double width = parameters.projectorSize.width * grid.projectorSampleRate;
    const double height = parameters.projectorSize.height * grid.projectorSampleRate;
    // Also catches infinite and not-a-number rates, whose conversion to int is undefined.
    if (!(width <= maximumGridSide && height <= maximumGridSide &&
          std::trunc(width) * std::trunc(height) <= maximumGridCells)) {
        KOR_THROW("Cannot process capture.  The sampling grid is too large.");
    }
    grid.size = cv::Size(static_cast<int>(width), static_cast<int>(height));
    grid.toleranceX = grid.size.width * std::ldexp(1.0, -8 - frequencyX) * phaseToleranceFactor;
    grid.toleranceY = grid.size.height * std::ldexp(1.0, -8 - frequencyY) * phaseToleranceFactor;
    grid.maximumTriangleSize = 4 * (grid.imageSampleRate + std::max(grid.toleranceX, grid.toleranceY));
    return grid;
}

Kor::Geometry::Mesh ProcessCapture(const Capture& left, const Capture& right, const Kor::Camera& leftCamera,
                                   const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                                   const CaptureParameters& parameters,
                                   const std::function<void(const std::string&)>& progress) {
    CaptureBuffers buffers;
    return ProcessCapture(left, right, leftCamera, rightCamera, frame, parameters, progress, buffers);
}

Kor::Geometry::Mesh ProcessCapture(const Capture& left, const Capture& right, const Kor::Camera& leftCamera,
                                   const Kor::Camera& rightCamera, const Kor::RigidTransform& frame,
                                   const CaptureParameters& parameters,
                                   const std::function<void(const std::string&)>& progress, CaptureBuffers& buffers) {
    ValidateInputs(left, right, leftCamera, rightCamera, parameters);
    const SamplingGrid sampling =
        ComputeSamplingGrid(leftCamera, rightCamera, parameters, std::min(left.MaxFrequency(0), right.MaxFrequency(0)),
                            std::min(left.MaxFrequency(1), right.MaxFrequency(1)));
    ValidateSteps(parameters);

    TriangulateGrid(left, right, leftCamera, rightCamera, frame, parameters, sampling, progress, buffers);

    const OutlierRemovalParameters& outliers = parameters.outlierRemoval;
    if (outliers.neighbourCount > 0 && outliers.neighbourRadius > 0 && parameters.outlierWindowRadius > 0) {
        progress("Removing outliers");
        RemoveOutliers(buffers.indices, buffers.points, parameters.outlierWindowRadius, outliers);
    }

    progress("Creating mesh");
    return CreateMesh(buffers.points, buffers.indices, parameters.maximumEdgeLength);
}

} // namespace Kor::StructuredLight
