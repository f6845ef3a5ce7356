/*
 * Runs Open3D's registration algorithms on Kor's clouds and on pose graphs. Optimize splits a pose
 * graph into connected components, solves each and writes the poses back. RANSAC and FastGlobal
 * align two clouds along one path: check the normals and search settings, compute features, match
 * them, then log and return the result. Evaluate scores a given transform. No state is kept
 * between calls.
 */
#include "Kor/Geometry/Registration.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include <glog/logging.h>
#include <open3d/pipelines/registration/CorrespondenceChecker.h>
#include <open3d/pipelines/registration/FastGlobalRegistration.h>
#include <open3d/pipelines/registration/Feature.h>
#include <open3d/pipelines/registration/TransformationEstimation.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Geometry/ConnectedGraph.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/PointCloud.h"

namespace Kor::Geometry::Registration {
namespace registration = open3d::pipelines::registration;

void Optimize(registration::PoseGraph& graph, const registration::GlobalOptimizationOption& option) {
    std::vector<ConnectedGraph> components = ConnectedGraphs(graph);
    for (ConnectedGraph& component : components) {
        if (component.nodes_.size() < 2) {
            continue;
        }
        // Built before the solver runs, so that it describes the component as given, and before
        // the clock starts, so that formatting is not timed.
        std::ostringstream text;
        text << "Optimize pose graph with " << component.nodes_.size() << " nodes " << component.nodeIndices
             << " and " << component.edges_.size() << " edges " << component.edges_;
        const auto start = std::chrono::steady_clock::now();
        registration::GlobalOptimization(component, registration::GlobalOptimizationLevenbergMarquardt(),
                                         registration::GlobalOptimizationConvergenceCriteria(), option);
        LOG(INFO) << text.str() << ". [" << ElapsedMilliseconds(start) << " ms]";
        // Carries poses back by index: with nodeIndices [2, 5], the pose of component node 1 goes
        // to graph node 5. Whatever else the solver changes stays in the component.
        for (std::size_t k = 0; k < component.nodes_.size(); ++k) {
            graph.nodes_.at(static_cast<std::size_t>(component.nodeIndices.at(k))).pose_ =
                component.nodes_.at(k).pose_;
        }
    }
}

namespace {

void CheckNormals(const PointCloud& source, const PointCloud& target) {
    // FPFH features are built from angles between normals, so a cloud without normals cannot be
    // described.
    KOR_ASSERT(source.HasNormals());
    KOR_ASSERT(target.HasNormals());
}

// Open3D crashes on a neighbour count of 0 and reserves room for the full count around every
// point, so the count is refused below 1 and capped at the points there are, which changes no
// feature: no search can find more.
void CheckFeatureSearch(double radius, int neighbours) {
    // Written as a negation so that NaN is refused too; radius <= 0 would let it through.
    if (!(radius > 0)) {
        KOR_THROW("Cannot compute point features.  The feature radius must be positive.");
    }
    if (neighbours < 1) {
        KOR_THROW("Cannot compute point features.  The neighbour count must be positive.");
    }
}

std::shared_ptr<registration::Feature> Features(const PointCloud& cloud, double radius, int neighbours) {
    // Relies on CheckFeatureSearch having run: a negative count would wrap to a huge unsigned
    // value and pass as the cloud size. A cloud of 300 points asked for 500 neighbours searches
    // for 300.
    const int count = static_cast<int>(std::min<std::size_t>(cloud.points_.size(), static_cast<std::size_t>(neighbours)));
    return registration::ComputeFPFHFeature(cloud, open3d::geometry::KDTreeSearchParamHybrid(radius, count));
}

void LogResult(const char* name, const char* transformationTitle, const registration::RegistrationResult& result,
               std::chrono::steady_clock::time_point start) {
    LOG(INFO) << transformationTitle << "\n" << result.transformation_;
    LOG(INFO) << name << " finished. [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace

Fit Evaluate(const PointCloud& source, const PointCloud& target, const RigidTransform& transform,
             double maximumDistance) {
    const auto result =
        registration::EvaluateRegistration(source, target, maximumDistance, Open3DHelpers::Matrix(transform));
    // An RMSE of 0 can also mean that no point matched, so it must be read together with the
    // fraction.
    return {result.fitness_, result.inlier_rmse_};
}

registration::RegistrationResult RANSAC(const PointCloud& source, const PointCloud& target, double featureRadius,
                                        int featureNeighbours, double maximumDistance, double similarity,
                                        bool mutualFilter, bool withScaling) {
    LOG(INFO) << "RANSAC registration started.";
    const auto start = std::chrono::steady_clock::now();
    CheckNormals(source, target);
    CheckFeatureSearch(featureRadius, featureNeighbours);
    const auto sourceFeatures = Features(source, featureRadius, featureNeighbours);
    const auto targetFeatures = Features(target, featureRadius, featureNeighbours);
    // Rejects a sample whose edge lengths differ too much: at similarity 0.9, a source edge of 1
    // needs a target edge from 0.9 to about 1.11.
    const registration::CorrespondenceCheckerBasedOnEdgeLength edgeLength(similarity);
    const registration::CorrespondenceCheckerBasedOnDistance distance(maximumDistance);
    // The checkers are passed by reference and must live until this call returns. Samples have 3
    // pairs, and the search ends after 100000 iterations, or sooner once the confidence of 0.999
    // is reached.
    const registration::RegistrationResult result = registration::RegistrationRANSACBasedOnFeatureMatching(
        source, target, *sourceFeatures, *targetFeatures, mutualFilter, maximumDistance,
        registration::TransformationEstimationPointToPoint(withScaling), 3, {std::cref(edgeLength), std::cref(distance)},
        registration::RANSACConvergenceCriteria(100000, 0.999));
    LogResult("RANSAC registration", "RANSAC transformation:", result, start);
    return result;
}

registration::RegistrationResult FastGlobal(const PointCloud& source, const PointCloud& target, double voxelSize,
                                            double featureRadius, int featureNeighbours, double maximumDistance) {
    LOG(INFO) << "Fast global registration started.";
    const auto start = std::chrono::steady_clock::now();
    CheckNormals(source, target);
    CheckFeatureSearch(featureRadius, featureNeighbours);
    const PointCloud sourceDown = source.VoxelDownSample(voxelSize);
    const PointCloud targetDown = target.VoxelDownSample(voxelSize);
    // Features come from the down-sampled clouds because the matcher ties feature k to point k of
    // the cloud passed with it.
    const auto sourceFeatures = Features(sourceDown, featureRadius, featureNeighbours);
    const auto targetFeatures = Features(targetDown, featureRadius, featureNeighbours);
    // Numbers and booleans convert silently here, so the argument order matters. The first true
    // selects absolute scale, which puts maximumDistance in the clouds' own units; the second
    // tightens the matching tolerance step by step by the factor 1.4.
    const registration::FastGlobalRegistrationOption option(1.4, true, true, maximumDistance, 64, 0.95, 1000, true);
    const registration::RegistrationResult result = registration::FastGlobalRegistrationBasedOnFeatureMatching(
        sourceDown, targetDown, *sourceFeatures, *targetFeatures, option);
    LogResult("Fast global registration", "Fast global transformation:", result, start);
    return result;
}

} // namespace Kor::Geometry::Registration
