#include "Kor/StructuredLight/Projections.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FillInBands.h"
#include "Kor/Core/HugePages.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::StructuredLight {

namespace {

constexpr double barycentricTolerance = 1e-9;
// Camera rows a thread splats at a time.
constexpr std::uint64_t rowsPerPiece = 8;

struct Corner {
    cv::Point2d grid;   // where the pixel's phases put it on the sampling grid
    cv::Point2d pixel;  // the pixel's camera image position
};

// A triangle that reached a grid point after another one had.
struct LaterCover {
    std::uint64_t order; // the triangle's place in one pass over the camera: 2 per pixel block
    int blockRow;        // the camera row of its pixel block
    int row;             // the grid point
    int column;
    cv::Point2f position;
};

// Splats camera pixel triangles onto the grid points they cover, keeping at each grid point the
// position of the last triangle to cover it in one pass over the camera rows. Pieces of camera
// rows splat at once onto the same grid: a count rises atomically; the first triangle to reach a
// grid point stores its position and its block row there, and every later arrival is set aside
// and settled once all pieces have ended. A piece's rows run in pass order on one thread, so an
// arrival from the stored block row came later in the pass too.
class Rasterizer {
public:
    Rasterizer(cv::Mat& samples, cv::Mat& counts, double maximumTriangleSizeSquared)
        : _samples(samples), _counts(counts), _blockRows(samples.size(), CV_32SC1), _columns(samples.cols),
          _rows(samples.rows), _maximumSquared(maximumTriangleSizeSquared) {}

    // Inlined into the loop over the pixels: most triangles cover no grid point and leave early.
    // order is the triangle's place in the pass; arrivals after another triangle go to later.
    __attribute__((always_inline)) void Draw(const Corner& p1, const Corner& p2, const Corner& p3, int blockRow,
                                             std::uint64_t order, std::vector<LaterCover>& later) {
        const double xmin = std::min({p1.grid.x, p2.grid.x, p3.grid.x});
        const double xmax = std::max({p1.grid.x, p2.grid.x, p3.grid.x});
        const double ymin = std::min({p1.grid.y, p2.grid.y, p3.grid.y});
        const double ymax = std::max({p1.grid.y, p2.grid.y, p3.grid.y});
        const double diagonal = (xmax - xmin) * (xmax - xmin) + (ymax - ymin) * (ymax - ymin);
        // Written so that a phase that is not a number skips the triangle too.
        if (!(diagonal <= _maximumSquared)) {
            return;
        }
        // Half-open candidate ranges, cut to the grid: points beyond it are never stored.
        const double firstColumn = std::max(std::ceil(xmin), 0.0);
        const double endColumn = std::min(std::ceil(xmax), _columns);
        const double firstRow = std::max(std::ceil(ymin), 0.0);
        const double endRow = std::min(std::ceil(ymax), _rows);
        if (!(firstColumn < endColumn && firstRow < endRow)) {
            return;
        }
        const cv::Point2d e1 = p1.grid - p3.grid;
        const cv::Point2d e2 = p2.grid - p3.grid;
        const double area = e1.cross(e2);
        if (area * area <= 1e-16) {
            return;
        }
        for (int r = static_cast<int>(firstRow); r < static_cast<int>(endRow); ++r) {
            cv::Point2f* sampleRow = _samples.ptr<cv::Point2f>(r);
            std::int32_t* countRow = _counts.ptr<std::int32_t>(r);
            for (int k = static_cast<int>(firstColumn); k < static_cast<int>(endColumn); ++k) {
                const cv::Point2d q = cv::Point2d(k, r) - p3.grid;
                const double u1 = q.cross(e2) / area;
                const double u2 = e1.cross(q) / area;
                const double u3 = 1 - u1 - u2;
                if (!(Inside(u1) && Inside(u2) && Inside(u3))) {
                    continue;
                }
                const cv::Point2f position(u1 * p1.pixel + u2 * p2.pixel + u3 * p3.pixel);
                if (__atomic_fetch_add(&countRow[k], 1, __ATOMIC_RELAXED) == 0) {
                    sampleRow[k] = position;
                    _blockRows.ptr<std::int32_t>(r)[k] = blockRow;
                } else {
                    later.push_back({order, blockRow, r, k, position});
                }
            }
        }
    }

    // After every piece has ended: the later arrivals in pass order, each replacing what its grid
    // point holds unless that came from a later block row.
    void Settle(std::vector<LaterCover>& later) {
        std::sort(later.begin(), later.end(),
                  [](const LaterCover& a, const LaterCover& b) { return a.order < b.order; });
        for (const LaterCover& cover : later) {
            std::int32_t& blockRow = _blockRows.ptr<std::int32_t>(cover.row)[cover.column];
            if (cover.blockRow >= blockRow) {
                blockRow = cover.blockRow;
                _samples.ptr<cv::Point2f>(cover.row)[cover.column] = cover.position;
            }
        }
    }

private:
    static bool Inside(double u) { return u >= -barycentricTolerance && u <= 1 + barycentricTolerance; }

    cv::Mat& _samples;
    cv::Mat& _counts;
    cv::Mat _blockRows; // where the count is not 0: the block row of the position stored
    double _columns;
    double _rows;
    double _maximumSquared;
};

void CheckPhaseImages(const cv::Mat& phaseX, const cv::Mat& phaseY, const cv::Mat& mask) {
    if (phaseX.type() != CV_32FC1 || phaseY.type() != CV_32FC1 || mask.type() != CV_8UC1 ||
        phaseY.size() != phaseX.size() || mask.size() != phaseX.size()) {
        KOR_THROW("Cannot sample projections.  The phase images must be single-precision images of the mask's "
                  "size.");
    }
}

// Grid points of rows [begin, end) that both cameras see exactly once, in row-major order; each
// is handed to found(index of the point within the rows, column, row).
template <typename Found>
std::size_t MatchRows(int begin, int end, const cv::Mat& counts1, const cv::Mat& counts2, Found&& found) {
    std::size_t matches = 0;
    for (int r = begin; r < end; ++r) {
        const std::int32_t* count1 = counts1.ptr<std::int32_t>(r);
        const std::int32_t* count2 = counts2.ptr<std::int32_t>(r);
        for (int k = 0; k < counts1.cols; ++k) {
            if (count1[k] == 1 && count2[k] == 1) {
                found(matches++, k, r);
            }
        }
    }
    return matches;
}

// Counts the matches of each band of rows first, so that every band then writes its own part of
// lists sized once, in the row-major order of one pass.
void MatchPlainly(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right,
                  std::vector<cv::Point_<unsigned short>>* gridPoints, const cv::Mat& samples1, const cv::Mat& counts1,
                  const cv::Mat& samples2, const cv::Mat& counts2) {
    const auto start = std::chrono::steady_clock::now();
    const auto rows = static_cast<std::uint64_t>(samples1.rows);
    const unsigned bands = BandCount();
    const auto ignore = [](std::size_t, int, int) {};
    std::vector<std::size_t> firsts(bands + 1, 0);
    IndexedBands(rows, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        firsts[band + 1] = MatchRows(static_cast<int>(begin), static_cast<int>(end), counts1, counts2, ignore);
    });
    for (unsigned band = 0; band < bands; ++band) {
        firsts[band + 1] += firsts[band];
    }
    // Sizing a list value-initialises it and touches its pages first: the lists are sized at once.
    // Their memory comes from the calling thread, whose heap the rest of processing uses too:
    // taken and let go in a worker's own heap, it would stay resident beside it.
    const std::size_t matches = firsts[bands];
    ReserveOnHugePages(left, matches);
    ReserveOnHugePages(right, matches);
    if (gridPoints != nullptr) {
        ReserveOnHugePages(*gridPoints, matches);
    }
    RunTogether({[&] { left.resize(matches); }, [&] { right.resize(matches); },
                 [&] {
                     if (gridPoints != nullptr) {
                         gridPoints->resize(matches);
                     }
                 }});
    IndexedBands(rows, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        const std::size_t offset = firsts[band];
        MatchRows(static_cast<int>(begin), static_cast<int>(end), counts1, counts2, [&](std::size_t i, int k, int r) {
            left[offset + i] = samples1.ptr<cv::Point2f>(r)[k];
            right[offset + i] = samples2.ptr<cv::Point2f>(r)[k];
            if (gridPoints != nullptr) {
                (*gridPoints)[offset + i] =
                    cv::Point_<unsigned short>(static_cast<unsigned short>(k), static_cast<unsigned short>(r));
            }
        });
    });
    LOG(INFO) << "Match " << left.size() << "  image points [" << ElapsedMilliseconds(start) << " ms]";
}

struct CameraPhases {
    cv::Mat phaseX;
    cv::Mat phaseY;
};

CameraPhases Filtered(const cv::Mat& phaseX, const cv::Mat& phaseY, const cv::Mat& mask, const cv::Mat& edges,
                      const PhaseFilterParameters& phaseFilter) {
    if (phaseFilter.kernelRadius <= 0) {
        return {phaseX, phaseY};
    }
    CameraPhases filtered;
    PhaseFilter(filtered.phaseX, filtered.phaseY, phaseX, phaseY, mask & ~edges, phaseFilter);
    return filtered;
}

} // namespace

void SampleProjections(cv::Mat& samples, cv::Mat& counts, const cv::Mat& phaseX, const cv::Mat& phaseY,
                       const cv::Mat& mask, const cv::Size& grid, double maximumTriangleSizeSquared) {
    const auto start = std::chrono::steady_clock::now();
    CheckPhaseImages(phaseX, phaseY, mask);
    samples.create(grid, CV_32FC2);
    counts.create(grid, CV_32SC1);
    PreferHugePages(samples);
    PreferHugePages(counts);
    FillInBands(counts, 0);
    Rasterizer rasterizer(samples, counts, maximumTriangleSizeSquared);
    const double width = grid.width;
    const double height = grid.height;
    const int columns = phaseX.cols;
    // The corners of one camera row, each pixel's computed once for all its triangles there.
    const auto cornerRow = [&](int y, std::vector<Corner>& row) {
        const float* x = phaseX.ptr<float>(y);
        const float* yPhase = phaseY.ptr<float>(y);
        for (int k = 0; k < columns; ++k) {
            row[k] = Corner{{x[k] * width, yPhase[k] * height}, {double(k), double(y)}};
        }
    };
    const auto blockRows = static_cast<std::uint64_t>(std::max(phaseX.rows - 1, 0));
    const auto blocksPerRow = static_cast<std::uint64_t>(std::max(columns - 1, 0));
    std::vector<LaterCover> later;
    std::mutex laterMutex;
    // The object covers some rows and not others: rows go in small pieces to whichever thread
    // is free, so that no thread waits on one that drew the crowded rows.
    ParallelPieces(blockRows, rowsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        thread_local std::vector<Corner> upper, lower;
        thread_local std::vector<LaterCover> laterHere;
        upper.resize(static_cast<std::size_t>(columns));
        lower.resize(static_cast<std::size_t>(columns));
        laterHere.clear();
        cornerRow(static_cast<int>(begin), upper);
        for (auto i = static_cast<int>(begin); i < static_cast<int>(end); ++i) {
            cornerRow(i + 1, lower);
            const std::uint8_t* top = mask.ptr<std::uint8_t>(i);
            const std::uint8_t* bottom = mask.ptr<std::uint8_t>(i + 1);
            for (int x = 0; x + 1 < columns; ++x) {
                const bool a = top[x] != 0, b = top[x + 1] != 0, c = bottom[x] != 0, d = bottom[x + 1] != 0;
                const std::uint64_t order = 2 * (static_cast<std::uint64_t>(i) * blocksPerRow + x);
                if (a && b && c) {
                    rasterizer.Draw(upper[x], upper[x + 1], lower[x], i, order, laterHere);
                }
                if (b && c && d) {
                    rasterizer.Draw(upper[x + 1], lower[x], lower[x + 1], i, order + 1, laterHere);
                }
            }
            std::swap(upper, lower);
        }
        if (!laterHere.empty()) {
            const std::lock_guard<std::mutex> lock(laterMutex);
            later.insert(later.end(), laterHere.begin(), laterHere.end());
        }
    });
    rasterizer.Settle(later);
    LOG(INFO) << "Sample image points [" << ElapsedMilliseconds(start) << " ms]";
}

void GetProjections(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right, const cv::Mat& phaseX1,
                    const cv::Mat& phaseY1, const cv::Mat& mask1, const cv::Mat& phaseX2, const cv::Mat& phaseY2,
                    const cv::Mat& mask2, const cv::Size& grid, double maximumTriangleSize) {
    left.clear();
    right.clear();
    const double maximumSquared = maximumTriangleSize * maximumTriangleSize;
    cv::Mat samples1, counts1, samples2, counts2;
    SampleProjections(samples1, counts1, phaseX1, phaseY1, mask1, grid, maximumSquared);
    SampleProjections(samples2, counts2, phaseX2, phaseY2, mask2, grid, maximumSquared);
    MatchPlainly(left, right, nullptr, samples1, counts1, samples2, counts2);
}

void GetProjections(std::vector<cv::Point2f>& left, std::vector<cv::Point2f>& right,
                    std::vector<cv::Point_<unsigned short>>& gridPoints, const cv::Mat& phaseX1,
                    const cv::Mat& phaseY1, const cv::Mat& mask1, const cv::Mat& phaseX2, const cv::Mat& phaseY2,
                    const cv::Mat& mask2, const cv::Size& grid, double maximumTriangleSize,
                    double cameraFieldOfView1, double cameraFieldOfView2, double projectorFieldOfView,
                    const PhaseEdgeDetectionParameters& edgeDetection, const PhaseFilterParameters& phaseFilter,
                    const AdaptiveSamplingParameters& adaptiveSampling,
                    const std::function<void(const std::string&)>& progress) {
    left.clear();
    right.clear();
    gridPoints.clear();
    if (grid.width > maximumGridSide || grid.height > maximumGridSide) {
        KOR_THROW("Cannot match projections.  The sampling grid is too large.");
    }
    const double maximumSquared = maximumTriangleSize * maximumTriangleSize;
    const bool adaptive = adaptiveSampling.type != AdaptiveSamplingParameters::Type::None;
    ValidatePhaseFilter(phaseFilter);
    cv::Mat edges1, edges2;
    if (phaseFilter.kernelRadius > 0 || adaptive) {
        edges1 = DetectPhaseEdges(phaseX1, phaseY1, cameraFieldOfView1, projectorFieldOfView, edgeDetection);
        edges2 = DetectPhaseEdges(phaseX2, phaseY2, cameraFieldOfView2, projectorFieldOfView, edgeDetection);
    }
    const std::string matching = "Matching images points.";
    const CameraPhases camera1 = Filtered(phaseX1, phaseY1, mask1, edges1, phaseFilter);
    progress(matching);
    cv::Mat samples1, counts1, samples2, counts2;
    SampleProjections(samples1, counts1, camera1.phaseX, camera1.phaseY, mask1, grid, maximumSquared);
    const CameraPhases camera2 = Filtered(phaseX2, phaseY2, mask2, edges2, phaseFilter);
    progress(matching);
    SampleProjections(samples2, counts2, camera2.phaseX, camera2.phaseY, mask2, grid, maximumSquared);
    progress(matching);
    if (adaptive) {
        MatchProjectionsWithAdaptiveSampling(left, right, gridPoints, samples1, counts1, samples2, counts2, edges1,
                                             edges2, adaptiveSampling);
    } else {
        MatchPlainly(left, right, &gridPoints, samples1, counts1, samples2, counts2);
    }
}

} // namespace Kor::StructuredLight
