/*
 * Finds the rigid transform that lays one group's scans onto another's. AlignGroups checks the
 * request, then lets an optional rough step and an optional fine step each produce or refine X,
 * the pose that takes the source cloud's frame to the target cloud's. The clouds are loaded only
 * by the steps that match them, and each cloud travels with the transform from its frame to the
 * world, so the two must be kept together. At the end X is carried into the frame of the source's
 * parent, and a pose found by matching must also pass the overlap check in FinalFit.
 */
#include "Kor/Sorn/Operations/Align.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Geometry/ICP.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/Registration.h"
#include "Kor/Sorn/Operations/AlignSteps.h"
#include "Kor/Sorn/Workspace/HeldMesh.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

namespace {

// LoadScans thins a larger cloud to at most this many points, so every later step, the final fit
// included, works on the thinned cloud.
constexpr std::uint64_t maximumLoadedPoints = 200000;
// RANSAC alone thins its clouds further, to copies; the loaded clouds stay as they are for ICP and
// the final fit.
constexpr std::uint64_t maximumRansacPoints = 20000;
constexpr double minimumRansacFitness = 0.25;
// Below this share of source points within the match distance of the target, the views barely
// touch in the pose found: too little overlap to trust it as an alignment. Views that share a
// fifth of their surface keep about 0.2.
constexpr double minimumMatchedFraction = 0.1;

// An empty vector passes, so a rotation or translation left empty is not rejected here.
bool AllFinite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

bool IsFinite(const RigidTransform& transform) {
    return std::all_of(std::begin(transform.rotation.val), std::end(transform.rotation.val),
                       [](double value) { return std::isfinite(value); }) &&
           std::isfinite(transform.translation[0]) && std::isfinite(transform.translation[1]) &&
           std::isfinite(transform.translation[2]);
}

// Any length other than three, empty included, gives the zero vector.
cv::Vec3d ThreeVector(const std::vector<double>& values) {
    return values.size() == 3 ? cv::Vec3d(values[0], values[1], values[2]) : cv::Vec3d(0, 0, 0);
}

// A NaN in a request would otherwise travel through every fit into the returned transform.
void CheckFinite(const Settings::Align& request) {
    // Points and the initial transform are checked whenever the request carries them, even if the
    // chosen method does not use them.
    if (request.rough && request.rough->points) {
        const auto& points = request.rough->points->points;
        if (!std::all_of(points.begin(), points.end(), [](float value) { return std::isfinite(value); })) {
            KOR_THROW("Cannot run alignment.  The point pairs hold a value that is not a finite number.");
        }
    }
    if (request.fine && request.fine->initialTransform) {
        const auto& initial = *request.fine->initialTransform;
        if (!AllFinite(initial.rotation) || !AllFinite(initial.translation)) {
            KOR_THROW("Cannot run alignment.  The initial transform holds a value that is not a finite number.");
        }
    }
}

// Must match the calls to UpdateWrapper::Update: one for each scan loaded, one for a rough step,
// two for the passes of ICP. One source scan and one target scan with RANSAC and ICP give 1 + 1 +
// 1 + 2 = 5. Scans are counted even when no step loads them, so a run on point pairs alone ends
// before the total.
std::int32_t StepCount(const Settings::Align& request, std::size_t sourceScans, std::size_t targetScans) {
    auto total = static_cast<std::int64_t>(sourceScans + targetScans);
    if (request.rough && request.rough->method != Settings::Align::Rough::None) {
        total += 1;
    }
    if (request.fine && request.fine->method == Settings::Align::Fine::ICP) {
        total += 2;
    }
    // The sum is kept in 64 bits and capped, so that a huge count cannot wrap to a negative total.
    return static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
}

// The ICP passes and the final fit both take the distance from here, so that a pose is judged by
// the distance it was fitted with, the default of 2 included.
double MatchDistance(const std::optional<Settings::Align::ICP>& settings) {
    return settings ? settings->matchDistance : 2.0;
}

// The same for RANSAC, with a default of 4.
double MatchDistance(const Settings::Align::Ransac& settings) {
    return settings.maximumMatchDistance.value_or(4.0f);
}

RigidTransform RansacStep(const Settings::Align::Ransac& settings, const Geometry::PointCloud& source,
                          const Geometry::PointCloud& target, UpdateWrapper& update) {
    const double maximumMatchDistance = MatchDistance(settings);
    // Thinning keeps the points in their cloud's frame, so the pose found for the copies holds for
    // the full clouds too.
    const auto sourcePoints = Downsample(source, maximumRansacPoints);
    const auto targetPoints = Downsample(target, maximumRansacPoints);
    update.Update("RANSAC alignment");
    const auto result = Geometry::Registration::RANSAC(
        sourcePoints, targetPoints, settings.maximumFeatureRadius.value_or(15.0f),
        settings.maximumFeaturePointCount.value_or(100), maximumMatchDistance,
        settings.minimumMatchSimilarity.value_or(0.9f), settings.mutualFilter.value_or(true), false);
    // Fitness is the share of source points with a match in the target: 0.25 itself passes, 0.24
    // fails. Without this check a chance pose would go on as the start for ICP.
    if (result.fitness_ < minimumRansacFitness) {
        KOR_THROW("Ransac registration failed.  Not enough inliers.");
    }
    if (result.inlier_rmse_ > maximumMatchDistance) {
        KOR_THROW("Ransac registration failed.  The RMSE is too large.");
    }
    return Geometry::Open3DHelpers::FromMatrix(result.transformation_);
}

// Each scan read through the folders reached from the workspace root, none through a link.
ScanPointsReader HeldFromRoot(const Workspace& workspace, std::int32_t project) {
    // The reader keeps a reference to the workspace, which must outlive it; the project index is
    // copied.
    return [&workspace, project](std::int32_t scan, Geometry::PointCloud& cloud) {
        FileSystem::WalkStop stop;
        const auto folder = workspace.FolderBelowRoot(workspace.ScanDirectory(project, scan), stop);
        // The folder stays open until the read returns. When the walk stopped, the reader gets no
        // folder but the stop, which tells where and why.
        ReadHeldPoints(folder.IsOpen() ? &folder : nullptr, stop, workspace.ScanFilename(project, scan), cloud);
    };
}

} // namespace

// Reports the step before counting it, so a run of 5 steps reports 0 to 4 here. If the progress
// function throws to cancel, the step is not counted.
void UpdateWrapper::Update(const std::string& text) {
    Report(text);
    step = std::min(step + 1, total);
}

// Repeats the current step without advancing, for news within a step.
void UpdateWrapper::Report(const std::string& text) const {
    progress(text, step, total);
}

void LoadScans(Geometry::PointCloud& cloud, RigidTransform& transform, const std::vector<Project::Group>& scans,
               const Project& project, const Workspace& workspace, UpdateWrapper& update) {
    LoadScans(cloud, transform, scans, project, HeldFromRoot(workspace, project.index), update);
}

void LoadScans(Geometry::PointCloud& cloud, RigidTransform& transform, const std::vector<Project::Group>& scans,
               const Project& project, const ScanPointsReader& read, UpdateWrapper& update) {
    // A filled cloud was loaded by an earlier step. RANSAC followed by ICP reads each scan once
    // this way, and the transform from the first load must stay with the cloud.
    if (!cloud.points_.empty()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // A single scan stays in its own frame, and the transform returned takes it to the world.
    // Several scans have no frame in common, so each is moved to the world before merging and the
    // transform returned is the identity.
    if (scans.size() == 1) {
        update.Update("Loading scans");
        read(scans.front().scan, cloud);
        transform = project.GroupToWorld(scans.front().index);
    } else {
        for (const auto& scan : scans) {
            update.Update("Loading scans");
            Geometry::PointCloud part;
            read(scan.scan, part);
            part.Transform(project.GroupToWorld(scan.index), 1.0);
            // Holds for the first part and after parts without points; taking the part over saves
            // a copy.
            if (cloud.points_.empty()) {
                cloud = std::move(part);
            } else {
                cloud += part;
            }
        }
        transform = RigidTransform();
    }
    if (cloud.Size() > maximumLoadedPoints) {
        cloud = Downsample(cloud, maximumLoadedPoints);
    }
    // Also reached when the list of scans is empty. It keeps the matching steps from running on
    // nothing, and makes a filled cloud a reliable sign of a finished load.
    if (cloud.points_.empty()) {
        KOR_THROW("Cannot run alignment.  There are no points.");
    }
    LOG(INFO) << "Load scans [" << ElapsedMilliseconds(start) << " ms]";
}

// Returns the cloud itself when it fits, else a voxel-thinned one of at most maximum points,
// aiming for at least half of that. It starts at voxel size 1 and moves through the table in one
// direction only. With a maximum of 20000, if size 1 leaves 6000 points and 0.75 leaves 9000, both
// are below 10000 and the search goes on; 0.5 with 18000 is returned.
Geometry::PointCloud Downsample(const Geometry::PointCloud& cloud, std::uint64_t maximum) {
    static const std::array<double, 14> voxelSizes{0.125, 0.25, 0.5, 0.75, 1, 1.5, 2, 2.5, 3, 4, 5, 8, 16, 32};
    // The index of voxel size 1 in the table, which must stay sorted from fine to coarse for both
    // searches.
    constexpr std::size_t unitSize = 4;
    if (cloud.Size() <= maximum) {
        return cloud;
    }
    Geometry::PointCloud best = cloud.VoxelDownSample(voxelSizes[unitSize]);
    if (best.Size() > maximum) {
        // Sizes grow here, so the first that fits is the finest that does.
        for (std::size_t i = unitSize + 1; i < voxelSizes.size(); ++i) {
            auto coarser = cloud.VoxelDownSample(voxelSizes[i]);
            if (coarser.Size() <= maximum) {
                return coarser;
            }
        }
        KOR_THROW("Cannot run alignment.  There are too many points after downsampling.");
    }
    for (std::size_t i = unitSize; i-- > 0;) {
        auto finer = cloud.VoxelDownSample(voxelSizes[i]);
        // One size too fine: the last that fitted is the answer, even with less than half the
        // maximum.
        if (finer.Size() > maximum) {
            return best;
        }
        if (finer.Size() >= maximum / 2) {
            return finer;
        }
        best = std::move(finer);
    }
    return best;
}

// Runs two passes: the first accepts matches up to four times the distance, to pull in a rough
// start, and the second refines its result at the distance itself. With the default of 2 that is
// 8, then 2.
RigidTransform ICP(const Geometry::PointCloud& source, const Geometry::PointCloud& target,
                   const std::optional<Settings::Align::ICP>& settings, const RigidTransform& initial,
                   UpdateWrapper& update) {
    static const std::string text = "ICP alignment";
    const double distance = MatchDistance(settings);
    // Drops the arguments ICP passes and repeats this step's text, so its own counting never moves
    // the step number. It also gives the progress function a chance to cancel during a pass.
    const auto report = [&update](const std::string&, int, int) { update.Report(text); };
    using Geometry::Registration::ICPMatch;
    using Geometry::Registration::ICPTermination;
    update.Update(text);
    const auto first = Geometry::Registration::ICP(source, target, initial, ICPMatch{4 * distance, 60.0},
                                                   ICPTermination{3, 1e-6, 1e-6}, report);
    update.Update(text);
    return Geometry::Registration::ICP(source, target, first.transform, ICPMatch{distance, 60.0},
                                       ICPTermination{10, 1e-6, 1e-6}, report)
        .transform;
}

AlignFit FinalFit(const Geometry::PointCloud& source, const Geometry::PointCloud& target,
                  const RigidTransform& transform, double maximumDistance) {
    const auto fit = Geometry::Registration::Evaluate(source, target, transform, maximumDistance);
    // Written as a negated comparison so that a fraction that is NaN fails as well.
    if (!(fit.matchedFraction >= minimumMatchedFraction)) {
        std::ostringstream share;
        share << std::fixed << std::setprecision(1) << 100 * fit.matchedFraction;
        KOR_THROW("Alignment failed.  Only " + share.str() +
                  "% of the source points lie within the match distance of the target in the pose found, too "
                  "little overlap for an alignment.");
    }
    return {fit.matchedFraction, fit.inlierRmse};
}

RigidTransform Align(const Settings::Align& request, const Project& project, const Workspace& workspace,
                     const AlignProgress& progress) {
    return AlignGroups(request, project, workspace, progress).transform;
}

Alignment AlignGroups(const Settings::Align& request, const Project& project, const Workspace& workspace,
                      const AlignProgress& progress) {
    return AlignGroups(request, project, HeldFromRoot(workspace, project.index), progress);
}

Alignment AlignGroups(const Settings::Align& request, const Project& project, const ScanPointsReader& read,
                      const AlignProgress& progress) {
    using Rough = Settings::Align::Rough;
    using Fine = Settings::Align::Fine;
    if (request.source < 1 || request.target < 1) {
        KOR_THROW("Cannot align scans.  The source and target group indexes must be positive.");
    }
    // Checked both ways, since either group may be the outer one.
    if (project.GroupContains(request.source, request.target) || project.GroupContains(request.target, request.source)) {
        KOR_THROW("Cannot align a group with one of its subgroups.");
    }
    const auto sourceScans = project.ListScans({request.source}, false);
    const auto targetScans = project.ListScans({request.target}, false);
    if (sourceScans.empty()) {
        KOR_THROW("Cannot run alignment.  There are no source scans.");
    }
    if (targetScans.empty()) {
        KOR_THROW("Cannot run alignment.  There are no target scans.");
    }
    // Comes before any scan is read, so a bad request fails without the cost of loading.
    CheckFinite(request);
    UpdateWrapper update{progress, 0, StepCount(request, sourceScans.size(), targetScans.size())};

    // S and Tt take the source and target clouds to the world. They stay the identity until
    // LoadScans fills them.
    RigidTransform S, Tt;
    // Takes the frame of the source's parent group to the world.
    const RigidTransform P = project.GroupToWorld(project.FindParentGroup(request.source).first->index);
    Geometry::PointCloud source, target;
    std::optional<RigidTransform> X;
    // The match distance of the step that found X by matching the clouds, if one did.
    std::optional<double> matchDistance;

    if (request.rough) {
        switch (request.rough->method) {
        case Rough::None:
            break;
        case Rough::Ransac: {
            LoadScans(source, S, sourceScans, project, read, update);
            LoadScans(target, Tt, targetScans, project, read, update);
            const auto settings = request.rough->ransac.value_or(Settings::Align::Ransac{});
            X = RansacStep(settings, source, target, update);
            matchDistance = MatchDistance(settings);
            break;
        }
        case Rough::Points:
            X = PointPairStep(request.rough->points, update);
            break;
        default:
            KOR_THROW("Unhandled rough alignment method.");
        }
    }
    if (request.fine) {
        RigidTransform I;
        if (request.fine->initialTransform) {
            const auto& initial = *request.fine->initialTransform;
            // The request gives the initial transform in the parent's frame; going from world to
            // parent, applying it and going back to the world turns it into one that acts on world
            // coordinates.
            I = P.Apply(RigidTransform(ThreeVector(initial.rotation), ThreeVector(initial.translation)))
                    .Apply(P.Invert());
        }
        switch (request.fine->method) {
        case Fine::None:
            // A rough result wins over the initial transform, here and as the start of ICP.
            if (!X) {
                X = Tt.Invert().Apply(I).Apply(S);
            }
            break;
        case Fine::ICP: {
            LoadScans(source, S, sourceScans, project, read, update);
            LoadScans(target, Tt, targetScans, project, read, update);
            // Read from right to left: source cloud to world, the initial move, world to target
            // cloud. Loading must come first, as it sets S and Tt.
            const RigidTransform start = X ? *X : Tt.Invert().Apply(I).Apply(S);
            X = ICP(source, target, request.fine->icp, start, update);
            // Replaces the distance of a RANSAC step before it: with both defaults the final pose
            // is judged at 2, not 4.
            matchDistance = MatchDistance(request.fine->icp);
            break;
        }
        default:
            KOR_THROW("Unhandled fine alignment method.");
        }
    }
    // No step asked for a pose, so the result is the default transform without a fit.
    if (!X) {
        return {};
    }
    Alignment alignment;
    // Read from right to left: parent to world, into the source cloud's frame, X onto the target
    // cloud, back to the world and to the parent. With only an initial transform given, X is
    // Tt⁻¹·I·S, everything else cancels and the request's own transform comes back.
    alignment.transform = P.Invert().Apply(Tt).Apply(*X).Apply(S.Invert()).Apply(P);
    if (!IsFinite(alignment.transform)) {
        KOR_THROW("Cannot run alignment.  The alignment gave a transform that is not a finite number.");
    }
    // Set only by steps that loaded both clouds, so they are filled here. The fit takes X, not the
    // returned transform, because the clouds are still in their own frames.
    if (matchDistance) {
        alignment.fit = FinalFit(source, target, *X, *matchDistance);
    }
    return alignment;
}

} // namespace Kor::Sorn
