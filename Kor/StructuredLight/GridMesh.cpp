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
    for (int y = 0; y < gridIndices.rows; ++y) {
        const std::int32_t* row = gridIndices.ptr<std::int32_t>(y);
        for (int x = 0; x < gridIndices.cols; ++x) {
            if (row[x] >= 0 && static_cast<std::size_t>(row[x]) >= pointCount) {
                KOR_THROW("Cannot create mesh.  The grid index image refers to point " + std::to_string(row[x]) +
                          ", but there are only " + std::to_string(pointCount) + " points.");
            }
        }
    }
}

// The triangles of cells of some rows, in row-major order.
class TriangleCollector {
public:
    TriangleCollector(const std::vector<Eigen::Vector3d>& vertices, double maximumEdgeLength)
        : _vertices(vertices), _maximumSquared(maximumEdgeLength * maximumEdgeLength) {}

    void Propose(int a, int b, int c) {
        if (ShortEnough(a, b) && ShortEnough(b, c) && ShortEnough(c, a)) {
            triangles.emplace_back(a, b, c);
        }
    }

    void CollectRows(const cv::Mat& gridIndices, int begin, int end) {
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
                    Propose(a, d, b);
                    Propose(c, b, d);
                } else if (present == 3) {
                    if (a < 0) {
                        Propose(b, d, c);
                    } else if (b < 0) {
                        Propose(a, d, c);
                    } else if (d < 0) {
                        Propose(a, c, b);
                    } else {
                        Propose(a, d, b);
                    }
                }
            }
        }
    }

    std::vector<Eigen::Vector3i> triangles;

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
    // Each band of cell rows collects its own triangles; joined in band order they are those of
    // one row-major pass.
    const unsigned bands = BandCount();
    std::vector<TriangleCollector> collectors(bands, TriangleCollector(mesh.vertices_, maximumEdgeLength));
    IndexedBands(static_cast<std::uint64_t>(std::max(gridIndices.rows - 1, 0)), bands,
                 [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
                     collectors[band].CollectRows(gridIndices, static_cast<int>(begin), static_cast<int>(end));
                 });
    std::size_t triangleCount = 0;
    for (const TriangleCollector& collector : collectors) {
        triangleCount += collector.triangles.size();
    }
    mesh.triangles_.reserve(triangleCount);
    for (TriangleCollector& collector : collectors) {
        mesh.triangles_.insert(mesh.triangles_.end(), collector.triangles.begin(), collector.triangles.end());
        std::vector<Eigen::Vector3i>().swap(collector.triangles);
    }
    RemoveUnreferencedVerticesInBands(mesh);
    ComputeVertexNormalsInBands(mesh);
    LOG(INFO) << "Created mesh with " << mesh.vertices_.size() << " vertices and " << mesh.triangles_.size()
              << " triangles. [" << ElapsedMilliseconds(start) << " ms]";
    return mesh;
}

} // namespace Kor::StructuredLight
