/*
 * Measures how far the points of a cloud lie from a reference mesh and paints them by that
 * distance. Create checks its input, optionally aligns the cloud, takes the distances, settles
 * statistics and colour range, optionally smooths and finally colours. Positions, distances and
 * cloud points belong together by index throughout, so a step that drops a point must drop it from
 * all of them. The order matters: the statistics are taken after the outliers have gone but before
 * the smoothing.
 */
#include "Kor/Measure/HeatMap/HeatMap.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/ICP.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Registration.h"
#include "Kor/Measure/Distance.h"
#include "Kor/Measure/HeatMap/ColorRamp.h"
#include "Kor/Measure/HeatMap/SmoothDistances.h"

namespace Kor::Measure::HeatMap {

namespace {

// Must run before ReferenceSurface and the distances use the indices. The sign is tested first, so
// the cast to size_t sees no negative number.
void CheckReference(const Geometry::Mesh& mesh) {
    const std::size_t vertexCount = mesh.vertices_.size();
    for (const Eigen::Vector3i& triangle : mesh.triangles_) {
        for (int k = 0; k < 3; ++k) {
            if (triangle[k] < 0 || static_cast<std::size_t>(triangle[k]) >= vertexCount) {
                KOR_THROW("Cannot create the heat map.  A triangle of the reference mesh names a vertex that does "
                          "not exist.");
            }
        }
    }
}

void Align(Geometry::PointCloud& pointCloud, const Geometry::Mesh& mesh, double voxelSize, double maxDistance) {
    namespace Registration = Geometry::Registration;
    // The mesh stands in as a point cloud of the same size as the measured one, since both
    // registration steps here match two clouds.
    const Geometry::PointCloud samples = mesh.SamplePointsUniformly(pointCloud.Size(), true);
    const auto rough = Registration::FastGlobal(pointCloud, samples, voxelSize, 5.0 * voxelSize, 500, 1.0);
    // ICP that finds no pair within the distance leaves the rough alignment as it is.
    const Registration::ICPResult fine =
        Registration::ICP(pointCloud, samples, Geometry::Open3DHelpers::FromMatrix(rough.transformation_),
                          Registration::ICPMatch{maxDistance, 60.0}, Registration::ICPTermination{10, 1e-6, 1e-6});
    // The rough transform is not applied by itself; it is ICP's starting point. The cloud is moved
    // here once, by ICP's transform, which therefore has to contain both steps.
    pointCloud.Transform(fine.transform, 1.0);
}

// Order and count are kept, so index i names the same point or triangle in both lists.
std::vector<Point3> ToFloat(const std::vector<Eigen::Vector3d>& vectors) {
    std::vector<Point3> converted;
    converted.reserve(vectors.size());
    for (const Eigen::Vector3d& v : vectors) {
        converted.push_back({static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())});
    }
    return converted;
}

// The mesh with one normal per triangle, as the distances measure against flat faces.
Geometry::AnyMesh ReferenceSurface(const Geometry::Mesh& mesh) {
    Geometry::AnyMesh surface;
    surface.positions = ToFloat(mesh.vertices_);
    surface.triangles.reserve(mesh.triangles_.size());
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        // The casts keep the values because CheckReference has already refused negative indices.
        surface.triangles.push_back(
            {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]), static_cast<std::uint32_t>(t[2])});
    }
    // Normals that the mesh brings are taken over as they are, not recomputed from its triangles.
    if (mesh.HasTriangleNormals()) {
        surface.faceNormals = ToFloat(mesh.triangle_normals_);
    } else {
        surface.ComputeFaceNormals();
    }
    return surface;
}

// Expects a type that Create has let through, and not None, which Create handles itself. The
// factor rules use statistics of all distances, outliers included, since nothing has been dropped
// yet.
float Threshold(const OutlierRemoval& outlierRemoval, const std::vector<float>& distances) {
    if (outlierRemoval.type == OutlierRemoval::Distance) {
        return outlierRemoval.value;
    }
    const Statistics all(distances, 1.0f);
    switch (outlierRemoval.type) {
    case OutlierRemoval::MedianFactor:
        return outlierRemoval.value * all.median;
    case OutlierRemoval::MeanFactor:
        return outlierRemoval.value * all.mean;
    default:
        // Reached for StandardDeviations: mean 0.5, deviation 0.1 and value 2 give a threshold of
        // 0.7.
        return all.mean + outlierRemoval.value * all.stddev;
    }
}

// Keeps, in order, the points whose distance is at most the threshold (never a NaN distance),
// with their positions, distances and normals.
void RemoveOutliers(float threshold, Geometry::AnyMesh& measured, std::vector<float>& distances,
                    Geometry::PointCloud& pointCloud) {
    const std::size_t pointCount = measured.positions.size();
    KOR_ASSERT(pointCount == distances.size());
    KOR_ASSERT(pointCount == pointCloud.points_.size());
    // Without one normal per point there is nothing to move along, and indexing the normals would
    // run past their end.
    const bool normals = pointCloud.normals_.size() == pointCount;
    // The next free slot. It never passes i, so a copy cannot overwrite a point still to be
    // examined. With threshold 1, the distances 0.4, 3, 0.9 become 0.4, 0.9: the third entry moves
    // to slot 1.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pointCount; ++i) {
        if (!(distances[i] <= threshold)) {
            continue;
        }
        measured.positions[kept] = measured.positions[i];
        distances[kept] = distances[i];
        pointCloud.points_[kept] = pointCloud.points_[i];
        if (normals) {
            pointCloud.normals_[kept] = pointCloud.normals_[i];
        }
        ++kept;
    }
    measured.positions.resize(kept);
    distances.resize(kept);
    pointCloud.points_.resize(kept);
    if (normals) {
        pointCloud.normals_.resize(kept);
    }
}

void Colour(Geometry::PointCloud& pointCloud, const std::vector<float>& distances, const ColorRange& range) {
    const RampTransform ramp = ToRamp(range);
    pointCloud.colors_.resize(distances.size());
    for (std::size_t i = 0; i < distances.size(); ++i) {
        // For a range of 1 to 5 the scale is 0.25 and the offset -0.25, so a distance of 3 lands
        // at 0.5, green. Smoothed or raw distances beyond the range take the colour of the nearer
        // end.
        const auto [red, green, blue] = RampColor(distances[i] * ramp.scale + ramp.offset);
        pointCloud.colors_[i] = Eigen::Vector3d(red, green, blue);
    }
}

} // namespace

Results Create(Geometry::PointCloud& pointCloud, const Geometry::Mesh& mesh, double alignVoxelSize,
               double alignMaxDistance, const OutlierRemoval& outlierRemoval, double filterRadius,
               double filterSigma) {
    // Both refusals come before the cloud is touched, so that a failed call leaves it as it was.
    if (outlierRemoval.type < OutlierRemoval::None || outlierRemoval.type > OutlierRemoval::StandardDeviations) {
        KOR_THROW("Unhandled outlier removal type.");
    }
    CheckReference(mesh);

    Results result;
    if (alignVoxelSize > 0 && alignMaxDistance > 0) {
        Align(pointCloud, mesh, alignVoxelSize, alignMaxDistance);
    }
    Geometry::AnyMesh measured;
    // A copy, so it has to be taken after the alignment; a later move of the cloud would not reach
    // it.
    measured.positions = ToFloat(pointCloud.points_);
    std::vector<float> distances = Distances(measured, ReferenceSurface(mesh), 100.0, 1000000);

    if (outlierRemoval.type == OutlierRemoval::None) {
        result.statistics = Statistics(distances, 1.0f);
        result.colorRange = StatisticsColorRange(result.statistics);
    } else {
        const float threshold = Threshold(outlierRemoval, distances);
        // A threshold of zero or below, or NaN, drops nothing. The range then has no positive
        // width, and ToRamp puts all points at the blue end.
        if (!measured.positions.empty() && threshold > 0) {
            RemoveOutliers(threshold, measured, distances, pointCloud);
        }
        // Computed afresh from the remaining distances, while the threshold keeps the value it got
        // from the full list.
        result.statistics = Statistics(distances, 1.0f);
        result.colorRange = ColorRange{0.0f, threshold};
    }

    if (filterRadius > 0 && filterSigma > 0) {
        // Uses the positions that were thinned out together with the distances, so dropped
        // outliers have no influence on their neighbours.
        distances = SmoothDistances(distances, measured.positions, filterRadius, filterSigma);
    }
    Colour(pointCloud, distances, result.colorRange);
    return result;
}

} // namespace Kor::Measure::HeatMap
