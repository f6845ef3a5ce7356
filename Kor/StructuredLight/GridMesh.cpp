#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/HugePages.h"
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

// Cell rows a thread meshes at a time: the object covers some rows and not others.
constexpr std::uint64_t rowsPerPiece = 16;

// The triangles of the cells of some rows, in row-major order, each handed to emit(a, b, c).
class TriangleCollector {
public:
    TriangleCollector(const std::vector<cv::Vec3f>& points, double maximumEdgeLength)
        : _points(points), _maximumSquared(maximumEdgeLength * maximumEdgeLength) {}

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
    // In double precision, as the mesh's vertices hold the points.
    bool ShortEnough(int a, int b) const {
        const cv::Vec3f& p = _points[a];
        const cv::Vec3f& q = _points[b];
        return (Eigen::Vector3d(p[0], p[1], p[2]) - Eigen::Vector3d(q[0], q[1], q[2])).squaredNorm() <= _maximumSquared;
    }

    const std::vector<cv::Vec3f>& _points;
    double _maximumSquared;
};

// How many triangles each piece of cell rows gives and the highest point each uses.
struct PieceCounts {
    std::vector<std::size_t> firsts;   // the triangles of the pieces before each, and all of them last
    std::vector<std::int64_t> highest; // -1 for a piece without triangles
};

// Also flags every point a triangle uses with 1 in a list of zeros.
PieceCounts CountTriangles(const TriangleCollector& collector, const cv::Mat& gridIndices, std::uint64_t rows,
                           std::int32_t* used) {
    const std::uint64_t pieces = (rows + rowsPerPiece - 1) / rowsPerPiece;
    PieceCounts counts{std::vector<std::size_t>(pieces + 1, 0), std::vector<std::int64_t>(pieces, -1)};
    ParallelPieces(rows, rowsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t piece = begin / rowsPerPiece;
        std::size_t count = 0;
        std::int64_t highest = -1;
        collector.CollectRows(gridIndices, static_cast<int>(begin), static_cast<int>(end), [&](int a, int b, int c) {
            ++count;
            highest = std::max<std::int64_t>(highest, std::max({a, b, c}));
            for (const int v : {a, b, c}) {
                __atomic_store_n(&used[v], 1, __ATOMIC_RELAXED);
            }
        });
        counts.firsts[piece + 1] = count;
        counts.highest[piece] = highest;
    });
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
        counts.firsts[piece + 1] += counts.firsts[piece];
    }
    return counts;
}

// The used points become the vertices in their order, each with a zero normal; every used
// point's flag becomes its vertex index.
void TakeUsedPoints(const std::vector<cv::Vec3f>& points, std::int32_t* numbers, Kor::Geometry::Mesh& mesh) {
    const unsigned bands = BandCount();
    std::vector<std::size_t> firsts(bands + 1, 0);
    IndexedBands(points.size(), bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        firsts[band + 1] = static_cast<std::size_t>(std::count(numbers + begin, numbers + end, 1));
    });
    for (unsigned band = 0; band < bands; ++band) {
        firsts[band + 1] += firsts[band];
    }
    ReserveOnHugePages(mesh.vertices_, firsts[bands]);
    ReserveOnHugePages(mesh.vertex_normals_, firsts[bands]);
    mesh.vertices_.resize(firsts[bands]);
    mesh.vertex_normals_.resize(firsts[bands]);
    IndexedBands(points.size(), bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
        std::size_t next = firsts[band];
        for (std::uint64_t i = begin; i < end; ++i) {
            if (numbers[i] != 0) {
                numbers[i] = static_cast<std::int32_t>(next);
                mesh.vertices_[next] = Eigen::Vector3d(points[i][0], points[i][1], points[i][2]);
                mesh.vertex_normals_[next] = Eigen::Vector3d::Zero();
                ++next;
            }
        }
    });
}

} // namespace

// The steps of the mesh's own one-pass RemoveUnreferencedVertices and ComputeVertexNormals(true)
// with their very results, folded into the passes over the grid: only the points a triangle
// uses are converted to vertices, and triangles come out numbered by vertex with their normals.
Kor::Geometry::Mesh CreateMesh(const std::vector<cv::Vec3f>& points, const cv::Mat& gridIndices,
                               double maximumEdgeLength) {
    const auto start = std::chrono::steady_clock::now();
    CheckGridIndices(gridIndices, points.size());
    Kor::Geometry::Mesh mesh;
    const TriangleCollector collector(points, maximumEdgeLength);
    const auto rows = static_cast<std::uint64_t>(std::max(gridIndices.rows - 1, 0));
    // Left uninitialised and cleared in bands: as large as the points, and touched first here.
    const std::unique_ptr<std::int32_t[]> numbers(new std::int32_t[points.size()]);
    PreferHugePages(numbers.get(), points.size() * sizeof(std::int32_t));
    ParallelBands(points.size(), [&](std::uint64_t begin, std::uint64_t end) {
        std::fill(numbers.get() + begin, numbers.get() + end, 0);
    });
    // Each piece of cell rows counts its triangles, then writes them from the count of the
    // pieces before: the row-major order of one pass, in one list sized once.
    const PieceCounts counts = CountTriangles(collector, gridIndices, rows, numbers.get());
    TakeUsedPoints(points, numbers.get(), mesh);
    std::vector<std::int64_t> highestBefore(counts.highest.size(), -1);
    for (std::size_t piece = 1; piece < highestBefore.size(); ++piece) {
        const std::int64_t highest = counts.highest[piece - 1];
        highestBefore[piece] = std::max(highestBefore[piece - 1], highest < 0 ? highest : numbers[highest]);
    }
    ReserveOnHugePages(mesh.triangles_, counts.firsts.back());
    ReserveOnHugePages(mesh.triangle_normals_, counts.firsts.back());
    mesh.triangles_.resize(counts.firsts.back());
    mesh.triangle_normals_.resize(counts.firsts.back());
    VertexNormalSums sums(mesh, std::move(highestBefore));
    ParallelPieces(rows, rowsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        const auto piece = static_cast<unsigned>(begin / rowsPerPiece);
        std::size_t t = counts.firsts[piece];
        collector.CollectRows(gridIndices, static_cast<int>(begin), static_cast<int>(end), [&](int a, int b, int c) {
            mesh.triangles_[t] = Eigen::Vector3i(numbers[a], numbers[b], numbers[c]);
            sums.Add(piece, t++);
        });
    });
    sums.Finish();
    LOG(INFO) << "Created mesh with " << mesh.vertices_.size() << " vertices and " << mesh.triangles_.size()
              << " triangles. [" << ElapsedMilliseconds(start) << " ms]";
    return mesh;
}

} // namespace Kor::StructuredLight
