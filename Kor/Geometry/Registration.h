#pragma once

#include <open3d/pipelines/registration/GlobalOptimization.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/pipelines/registration/Registration.h>

#include "Kor/Core/RigidTransform.h"

namespace Kor::Geometry {
class PointCloud;
} // namespace Kor::Geometry

namespace Kor::Geometry::Registration {

// Makes the poses of every connected component of 2 or more nodes consistent with its edges
// (Levenberg-Marquardt). Only node poses change; a reference node in the option counts in each
// component's own numbering. Should Open3D fail part-way, earlier components keep their new poses.
void Optimize(open3d::pipelines::registration::PoseGraph& graph,
              const open3d::pipelines::registration::GlobalOptimizationOption& option);

// How well a transform lays the source onto the target: the share of source points with a target
// point within maximumDistance (0 to 1) and the root mean square of those distances.
struct Fit {
    double matchedFraction = 0;
    double inlierRmse = 0;
};
Fit Evaluate(const PointCloud& source, const PointCloud& target, const RigidTransform& transform,
             double maximumDistance);

// Rough alignment without a guess, from FPFH features of clouds with normals. Judging the
// result (its fitness) is the caller's.
open3d::pipelines::registration::RegistrationResult RANSAC(const PointCloud& source, const PointCloud& target,
                                                           double featureRadius, int featureNeighbours,
                                                           double maximumDistance, double similarity,
                                                           bool mutualFilter, bool withScaling);

// Fast global registration on both clouds down-sampled to voxelSize. The transformation holds
// for the full clouds; the correspondences index the down-sampled ones.
open3d::pipelines::registration::RegistrationResult FastGlobal(const PointCloud& source, const PointCloud& target,
                                                               double voxelSize, double featureRadius,
                                                               int featureNeighbours, double maximumDistance);

} // namespace Kor::Geometry::Registration
