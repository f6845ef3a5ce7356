#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/MeshInBands.h"
#include "Kor/StructuredLight/ProcessCapture.h"

namespace Kor::StructuredLight {

namespace {

// The index image may come from outside (a caller's own grid); an index beyond the point list
// would read past it.
void CheckGridIndices(const cv::Mat& gridIndices, std::size_t pointCount) {
    if (gridIndices.empty()) {
        return;
    }
    if (gridIndices.type() != CV_32SC1) {
        KOR_THROW("Cannot create mesh.  The grid index image must hold one 32-bit integer per grid point.");
    }
    // Searched in bands of rows; the first bad index in row order is named, whatever the bands.
    const unsigned bands = BandCount();
    std::vector<std::int32_t> firstBad(bands, -1);
    IndexedBands(static_cast<std::uint64_t>(gridIndices.rows), bands,
                 [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
                     for (auto y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
                         const std::int32_t* row = gridIndices.ptr<std::int32_t>(y);
                         for (int x = 0; x < gridIndices.cols; ++x) {
                             if (row[x] >= 0 && static_cast<std::size_t>(row[x]) >= pointCount) {
                                 firstBad[band] = row[x];
                                 return;
                             }
                         }
                     }
                 });
    for (const std::int32_t bad : firstBad) {
        if (bad >= 0) {
            KOR_THROW("Cannot create mesh.  The grid index image refers to point " + std::to_string(bad) +
                      ", but there are only " + std::to_string(pointCount) + " points.");
        }
    }
}

// The triangles of the cells of some rows, in row-major order, each handed to emit(a, b, c).
class TriangleCollector {
public:
    TriangleCollector(const std::vector<Eigen::Vector3d>& vertices, double maximumEdgeLength)
        : _vertices(vertices), _maximumSquared(maximumEdgeLength * maximumEdgeLength) {}

    template <typename Emit>
    void CollectRows(const cv::Mat& gridIndices, int begin, int end, Emit&& emit) const {
        const auto propose = [&](int a, int b, int c) {
            if (ShortEnough(a, b) && ShortEnough(b, c) && ShortEnough(c, a)) {
                emit(a, b, c);
            }
        };
        for (int y = begin; y < end; ++y) {
            const std::int32_t* top = gridIndices.ptr<std::int32_t>(y);
            const std::int32_t* bottom = gridIndices.ptr<std::int32_t>(y + 1);
            for (int x = 0; x + 1 < gridIndices.cols; ++x) {
                const int a = top[x];
                const int b = top[x + 1];
                const int c = bottom[x + 1];
                const int d = bottom[x];
                const int present = (a >= 0) + (b >= 0) + (c >= 0) + (d >= 0);
                if (present == 4) {
                    propose(a, d, b);
                    propose(c, b, d);
                } else if (present == 3) {
                    if (a < 0) {
                        propose(b, d, c);
                    } else if (b < 0) {
                        propose(a, d, c);
                    } else if (d < 0) {
                        propose(a, c, b);
                    } else {
                        propose(a, d, b);
                    }
                }
            }
        }
    }

private:
    bool ShortEnough(int a, int b) const { return (_vertices[a] - _vertices[b]).squaredNorm() <= _maximumSquared; }

    const std::vector<Eigen::Vector3d>& _vertices;
    double _maximumSquared;
};

} // namespace

Kor::Geometry::Mesh CreateMesh(const std::vector<cv::Vec3f>& points, const cv::Mat& gridIndices,
                               double maximumEdgeLength) {
    const auto start = std::chrono::steady_clock::now();
    CheckGridIndices(gridIndices, points.size());
    Kor::Geometry::Mesh mesh;
    mesh.vertices_.resize(points.size());
    ParallelBands(points.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            mesh.vertices_[i] = Eigen::Vector3d(points[i][0], points[i][1], points[i][2]);
        }
    });
    // Each band of cell rows counts its triangles, then writes them from the count of the bands
    // before: the row-major order of one pass, in one list sized once.
    const unsigned bands = BandCount();
    const TriangleCollector collector(mesh.vertices_, maximumEdgeLength);
    const auto rows = static_cast<std::uint64_t>(std::max(gridIndices.rows - 1, 0));
    std::vector<std::size_t> firsts(bands + 1, 0);
    IndexedBands(rows, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        std::size_t count = 0;
        collector.CollectRows(gridIndices, static_cast<int>(begin), static_cast<int>(end),
                              [&](int, int, int) { ++count; });
        firsts[band + 1] = count;
    });
    for (unsigned band = 0; band < bands; ++band) {
        firsts[band + 1] += firsts[band];
    }
    mesh.triangles_.resize(firsts[bands]);
    IndexedBands(rows, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        Eigen::Vector3i* next = mesh.triangles_.data() + firsts[band];
        collector.CollectRows(gridIndices, static_cast<int>(begin), static_cast<int>(end),
                              [&](int a, int b, int c) { *next++ = Eigen::Vector3i(a, b, c); });
    });
    RemoveUnreferencedVerticesInBands(mesh);
    ComputeVertexNormalsInBands(mesh);
    LOG(INFO) << "Created mesh with " << mesh.vertices_.size() << " vertices and " << mesh.triangles_.size()
              << " triangles. [" << ElapsedMilliseconds(start) << " ms]";
    return mesh;
}

} // namespace Kor::StructuredLight
