#include "Kor/Measure/Distance.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Measure/LargeArray.h"
#include "Kor/Measure/SampleTree.h"
#include "Kor/Measure/SpatialOrder.h"

namespace Kor::Measure {

namespace {

// Runs short enough that the bands end at nearly the same time, long enough that taking one
// costs nothing next to measuring it.
constexpr std::uint64_t runLength = 4096;
// How many points ahead of the one searched their memory is fetched.
constexpr std::uint64_t prefetchDistance = 8;

// The points at positions [begin, end) of the query order; the normals in the order of the
// tree's places.
void DistanceKernel(float* out, std::uint64_t begin, std::uint64_t end, const std::uint32_t* queryOrder,
                    const Point3* points, const Point3* placeNormals, const SampleTree& tree,
                    float maxPlaneDistanceSquared) {
    for (std::uint64_t k = begin; k < end; ++k) {
        // The points lie anywhere in memory: a later one's point and value are fetched while
        // this one is searched.
        if (k + prefetchDistance < end) {
            __builtin_prefetch(&points[queryOrder[k + prefetchDistance]]);
            __builtin_prefetch(&out[queryOrder[k + prefetchDistance]], 1);
        }
        const std::uint32_t i = queryOrder[k];
        const Point3& point = points[i];
        std::size_t nearest = 0;
        float squared = 0;
        if (!tree.NearestPlace(point, nearest, squared)) {
            // Only a point with a non-finite coordinate has no nearest sample.
            out[i] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        if (squared > maxPlaneDistanceSquared) {
            out[i] = std::sqrt(squared);
            continue;
        }
        const Point3 sample = tree.PointAt(nearest);
        const Point3& normal = placeNormals[nearest];
        const float dot = (point[0] - sample[0]) * normal[0] + (point[1] - sample[1]) * normal[1] +
                          (point[2] - sample[2]) * normal[2];
        out[i] = std::fabs(dot);
    }
}

} // namespace

unsigned DistanceBands() {
    static const unsigned bands = BandCount();
    return bands;
}

std::uint64_t DistanceSampleCount(std::uint64_t vertexCount, double totalArea, double sampleDensity,
                                  std::uint64_t maxSamples) {
    const double estimate = sampleDensity * totalArea;
    // A count beyond what 64 bits hold is capped anyway; a negative or NaN estimate is none.
    if (!(estimate > static_cast<double>(vertexCount))) {
        return vertexCount;
    }
    if (estimate >= 18446744073709551616.0) {
        return maxSamples;
    }
    const auto areaCount = static_cast<std::uint64_t>(estimate);
    if (areaCount <= vertexCount) {
        return vertexCount;
    }
    return std::min(areaCount, maxSamples);
}

std::vector<float> Distances(const Geometry::AnyMesh& source, const Geometry::AnyMesh& target,
                             double sampleDensity, std::uint64_t maxSamples) {
    if (source.positions.empty()) {
        return {};
    }
    if (target.positions.empty()) {
        KOR_THROW("Cannot compute point distances.  The target mesh has no vertices.");
    }
    if (target.triangles.empty()) {
        KOR_THROW("Cannot compute point distances.  The target mesh has no triangles.");
    }
    if (target.normals.size() != target.positions.size() && target.faceNormals.size() != target.FaceCount()) {
        KOR_THROW("Cannot compute point distances.  The target mesh has no normals.");
    }
    const std::vector<float> areas = target.FaceAreas();
    double totalArea = 0;
    for (const float area : areas) {
        totalArea += area;
    }
    const std::uint64_t count = DistanceSampleCount(target.positions.size(), totalArea, sampleDensity, maxSamples);
    const Geometry::AnyMesh samples = target.SamplePointsWeighted(count, areas);
    const auto limit = static_cast<float>(8.0 * totalArea / static_cast<double>(count));
    return Distances(source.positions, samples.positions, samples.normals, limit);
}

std::vector<float> Distances(const std::vector<Point3>& points, const std::vector<Point3>& targetPoints,
                             const std::vector<Point3>& targetNormals, float maxPlaneDistanceSquared) {
    return Distances(points, targetPoints, targetNormals, maxPlaneDistanceSquared, DistanceBands());
}

std::vector<float> Distances(const std::vector<Point3>& points, const std::vector<Point3>& targetPoints,
                             const std::vector<Point3>& targetNormals, float maxPlaneDistanceSquared,
                             unsigned bands) {
    const ScopeTimer timer("Point-to-surface distances");
    if (points.empty()) {
        return {};
    }
    if (targetPoints.empty()) {
        KOR_THROW("Cannot compute point distances.  There are no target points.");
    }
    if (targetNormals.size() != targetPoints.size()) {
        KOR_THROW("Cannot compute point distances.  There are no target normals.");
    }
    const SampleTree tree(targetPoints, bands);
    // The normals in the tree's order, gathered all at once, so that a search's nearest sample
    // finds its normal beside those of the samples near it.
    const LargeArray<Point3> placeNormals = MakeLargeArray<Point3>(tree.Size());
    ParallelBands(
        tree.Size(),
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t place = begin; place < end; ++place) {
                placeNormals[place] = targetNormals[tree.IndexAt(place)];
            }
        },
        bands);
    // Points near in space are measured one after the other, so that their searches share the
    // tree's nodes in the cache.
    const std::vector<std::uint32_t> queryOrder = SpatialOrder(points, bands);
    std::vector<float> out(points.size());
    // Each band takes the next run of the order as soon as it is done with its last, so that a
    // band slowed by a busy core or by far points holds up no other. Every point is written by
    // exactly one band, whichever it is. A band that failed would leave unwritten values that
    // look like measurements: its failure is the caller's.
    std::atomic<std::uint64_t> next{0};
    ParallelBands(
        bands,
        [&](std::uint64_t, std::uint64_t) {
            while (true) {
                const std::uint64_t begin = next.fetch_add(runLength, std::memory_order_relaxed);
                if (begin >= points.size()) {
                    return;
                }
                DistanceKernel(out.data(), begin, std::min<std::uint64_t>(begin + runLength, points.size()),
                               queryOrder.data(), points.data(), placeNormals.get(), tree, maxPlaneDistanceSquared);
            }
        },
        bands);
    return out;
}

} // namespace Kor::Measure
