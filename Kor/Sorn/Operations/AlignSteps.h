#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Sorn/Operations/Align.h"
#include "Kor/Sorn/Workspace/Project.h"

// The steps of an alignment, apart so that each can be checked on its own.
namespace Kor::Sorn {

// Counts the steps of one alignment as they are reported.
struct UpdateWrapper {
    // Reports the text with the current step and moves on, never beyond the total.
    void Update(const std::string& text);
    // Reports the text at the current step without moving on.
    void Report(const std::string& text) const;

    AlignProgress progress;
    std::int32_t step = 0;
    std::int32_t total = 0;
};

// Fills an empty cloud with the scans' points. One scan stays in its own coordinates and the
// transform becomes its group's world transform; several are merged in world coordinates and the
// transform becomes the identity. A cloud that already holds points is left as it is.
void LoadScans(Geometry::PointCloud& cloud, RigidTransform& transform, const std::vector<Project::Group>& scans,
               const Project& project, const Workspace& workspace, UpdateWrapper& update);
// The same with each scan read by the reader.
void LoadScans(Geometry::PointCloud& cloud, RigidTransform& transform, const std::vector<Project::Group>& scans,
               const Project& project, const ScanPointsReader& read, UpdateWrapper& update);

// The cloud thinned on the coarsest voxel grid that keeps at most maximum points, preferring a
// finer grid that keeps at least half of them.
Geometry::PointCloud Downsample(const Geometry::PointCloud& cloud, std::uint64_t maximum);

// The rough step from picked point pairs. Pairs that leave the pose undetermined (coincident or
// collinear points) or that give a translation beyond the range of coordinates fail.
RigidTransform PointPairStep(const std::optional<Settings::Align::Points>& points, UpdateWrapper& update);

// The fit of the transform that maps source-cloud coordinates to target-cloud coordinates, matched
// within maximumDistance; fails when almost no source point finds a partner.
AlignFit FinalFit(const Geometry::PointCloud& source, const Geometry::PointCloud& target,
                  const RigidTransform& transform, double maximumDistance);

// The fine step: two ICP passes from the initial transform, the first with a wider reach.
RigidTransform ICP(const Geometry::PointCloud& source, const Geometry::PointCloud& target,
                   const std::optional<Settings::Align::ICP>& settings, const RigidTransform& initial,
                   UpdateWrapper& update);

} // namespace Kor::Sorn
