#include <chrono>
#include <cstdint>
#include <string>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Geometry/Mesh.h"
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

class TriangleCollector {
public:
    TriangleCollector(Kor::Geometry::Mesh& mesh, double maximumEdgeLength)
        : _mesh(mesh), _maximumSquared(maximumEdgeLength * maximumEdgeLength) {}

    void Propose(int a, int b, int c) {
        if (ShortEnough(a, b) && ShortEnough(b, c) && ShortEnough(c, a)) {
            _mesh.triangles_.emplace_back(a, b, c);
        }
    }

private:
    bool ShortEnough(int a, int b) const {
        return (_mesh.vertices_[a] - _mesh.vertices_[b]).squaredNorm() <= _maximumSquared;
    }

    Kor::Geometry::Mesh& _mesh;
    double _maximumSquared;
};

} // namespace

Kor::Geometry::Mesh CreateMesh(const std::vector<cv::Vec3f>& points, const cv::Mat& gridIndices,
                               double maximumEdgeLength) {
    const auto start = std::chrono::steady_clock::now();
    CheckGridIndices(gridIndices, points.size());
    Kor::Geometry::Mesh mesh;
    mesh.vertices_.reserve(points.size());
    for (const cv::Vec3f& point : points) {
        mesh.vertices_.emplace_back(point[0], point[1], point[2]);
    }
    TriangleCollector triangles(mesh, maximumEdgeLength);
    for (int y = 0; y + 1 < gridIndices.rows; ++y) {
        const std::int32_t* top = gridIndices.ptr<std::int32_t>(y);
        const std::int32_t* bottom = gridIndices.ptr<std::int32_t>(y + 1);
        for (int x = 0; x + 1 < gridIndices.cols; ++x) {
            const int a = top[x];
            const int b = top[x + 1];
            const int c = bottom[x + 1];
            const int d = bottom[x];
            const int present = (a >= 0) + (b >= 0) + (c >= 0) + (d >= 0);
            if (present == 4) {
                triangles.Propose(a, d, b);
                triangles.Propose(c, b, d);
            } else if (present == 3) {
                if (a < 0) {
                    triangles.Propose(b, d, c);
                } else if (b < 0) {
                    triangles.Propose(a, d, c);
                } else if (d < 0) {
                    triangles.Propose(a, c, b);
                } else {
                    triangles.Propose(a, d, b);
                }
            }
        }
    }
    mesh.RemoveUnreferencedVertices();
    mesh.ComputeVertexNormals(true);
    LOG(INFO) << "Created mesh with " << mesh.vertices_.size() << " vertices and " << mesh.triangles_.size()
              << " triangles. [" << ElapsedMilliseconds(start) << " ms]";
    return mesh;
}

} // namespace Kor::StructuredLight
