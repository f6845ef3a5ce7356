/*
 * Refines the turntable's placements of a scan's captures by matching neighbours and settling all
 * poses in one graph. Each capture becomes a node that starts at its turntable placement, and each
 * accepted ICP match becomes an edge that carries a relative transform and an information matrix.
 * Node, cloud and angle share one index throughout, and the result is read back in that order. The
 * optimiser runs once, after all edges are in.
 */
#include "Kor/Sorn/Scan/TurntableAlignment.h"

#include <cmath>

#include <glog/logging.h>
#include <open3d/pipelines/registration/GlobalOptimizationConvergenceCriteria.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/pipelines/registration/Registration.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/ICP.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Registration.h"

namespace Kor::Sorn {
namespace {

namespace registration = open3d::pipelines::registration;

// Exponents 0 to 7, hence voxel sizes 1 to 128.
constexpr int voxelSizeSteps = 8;
constexpr int neighbourCandidates = 2;
constexpr double maximumPairAngle = 90.0;
constexpr double matchDistances[] = {2.0, 5.0};
constexpr double minimumMatchRatio = 0.1;
const Geometry::Registration::ICPTermination termination{10, 1e-6, 1e-6};

bool HasNormals(const Geometry::PointCloud& cloud) {
    return !cloud.IsEmpty() && cloud.normals_.size() == cloud.points_.size();
}

// A single NaN or infinity in an edge would spread through the joint optimisation to other
// captures, so such a match counts as failed.
bool IsFinite(const RigidTransform& transform) {
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(transform.rotation.val[i])) {
            return false;
        }
    }
    return std::isfinite(transform.translation[0]) && std::isfinite(transform.translation[1]) &&
           std::isfinite(transform.translation[2]);
}

// Matches capture i to capture j, first close to the turntable's guess, then from further away;
// an edge only for a match that covers enough of capture i.
bool AddEdge(registration::PoseGraph& graph, const std::vector<Geometry::PointCloud>& clouds,
             const std::vector<RigidTransform>& placements, int i, int j, bool uncertain) {
    LOG(INFO) << "Aligning scan " << i << " to scan " << j;
    // Takes points of capture i into the common frame and from there into capture j's, the
    // direction in which the edge is stored.
    const RigidTransform guess = placements[j].Invert().Apply(placements[i]);
    // The wider distance is tried only when the tighter one gave no acceptable match, and the
    // information matrix uses whichever distance succeeded.
    for (const double distance : matchDistances) {
        const Geometry::Registration::ICPResult result = Geometry::Registration::ICP(
            clouds[i], clouds[j], guess, {distance, 60.0}, termination, [](const std::string&, int, int) {});
        if (result.matchRatio >= minimumMatchRatio && IsFinite(result.transform)) {
            const Eigen::Matrix4d transformation = Geometry::Open3DHelpers::Matrix(result.transform);
            const Eigen::Matrix6d information =
                registration::GetInformationMatrixFromPointClouds(clouds[i], clouds[j], distance, transformation);
            graph.edges_.emplace_back(i, j, transformation, information, uncertain, 1.0);
            return true;
        }
    }
    LOG(INFO) << "ICP failed for scans " << i << " and " << j << ".  Omitting from global alignment.";
    return false;
}

} // namespace

Geometry::PointCloud LimitAlignmentPoints(const Geometry::PointCloud& cloud) {
    if (cloud.points_.size() <= maximumAlignmentPoints) {
        return cloud;
    }
    Geometry::PointCloud reduced;
    for (int k = 0; k < voxelSizeSteps; ++k) {
        // Each pass starts again from the full cloud, so the sampling errors of finer passes do
        // not add up.
        reduced = cloud.VoxelDownSample(std::ldexp(1.0, k));
        if (reduced.points_.size() <= maximumAlignmentPoints) {
            break;
        }
    }
    return reduced;
}

std::vector<RigidTransform> AlignTurntableCaptures(const std::vector<Geometry::PointCloud>& clouds,
                                                   const std::vector<double>& angles, const Turntable& turntable,
                                                   const std::function<void(const std::string&)>& progress) {
    if (angles.size() != clouds.size()) {
        KOR_THROW("Cannot align the turntable captures.  There are " + std::to_string(clouds.size()) +
                  " captures and " + std::to_string(angles.size()) + " turntable angles.");
    }
    const int count = static_cast<int>(clouds.size());
    std::vector<RigidTransform> placements;
    placements.reserve(clouds.size());
    for (const double angle : angles) {
        placements.push_back(turntable.ObjectToWorld(angle));
    }

    registration::PoseGraph graph;
    graph.nodes_.reserve(clouds.size());
    graph.edges_.reserve(2 * clouds.size());
    for (int i = 0; i < count; ++i) {
        progress("Aligning scan " + std::to_string(i + 1));
        // The node is added before the check for normals, because skipping it would shift the
        // indices that the edges and the result rely on.
        graph.nodes_.emplace_back(Geometry::Open3DHelpers::Matrix(placements[i]));
        if (!HasNormals(clouds[i])) {
            continue;
        }
        int added = 0;
        for (int step = 1; step <= neighbourCandidates; ++step) {
            // Wraps round so that the last captures also match the first ones, which closes the
            // loop of a full turn.
            const int j = (i + step) % count;
            // The remainder takes the short way round: angles 350 and 10 differ by 20, not 340.
            // Captures 120 degrees apart get no edge at all. With two captures, step 2 comes back
            // to i and ends the search.
            if (j == i || std::abs(std::remainder(angles[j] - angles[i], 360.0)) > maximumPairAngle) {
                break;
            }
            // The first match of a capture is a certain edge and a second one uncertain. If the
            // nearer neighbour fails, the farther one becomes the certain edge.
            if (HasNormals(clouds[j]) && AddEdge(graph, clouds, placements, i, j, added > 0)) {
                ++added;
            }
        }
    }
    Geometry::Registration::Optimize(graph, registration::GlobalOptimizationOption());

    std::vector<RigidTransform> result;
    result.reserve(clouds.size());
    for (const registration::PoseGraphNode& node : graph.nodes_) {
        result.push_back(Geometry::Open3DHelpers::FromMatrix(node.pose_));
    }
    return result;
}

} // namespace Kor::Sorn
