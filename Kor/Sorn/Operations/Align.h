#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Sorn/Settings/Align.h"

namespace Kor::Geometry {
class PointCloud;
}

namespace Kor::Sorn {

class Project;
class Workspace;

// Step text, step number and step count; may throw to cancel. An empty function fails with
// std::bad_function_call at the first report.
using AlignProgress = std::function<void(const std::string&, std::int32_t, std::int32_t)>;

// How well the last step that matched the scans laid the source onto the target: the share of
// source points (0 to 1) with a target point within that step's match distance, and the root mean
// square of those distances.
struct AlignFit {
    double matchedFraction = 0;
    double inlierRmse = 0;
};

struct Alignment {
    RigidTransform transform;
    // Only when a step matched the scans' points (RANSAC or ICP); picked point pairs and a given
    // transform have none.
    std::optional<AlignFit> fit;
};

// Reads the points of the scan's mesh into the empty cloud, or throws.
using ScanPointsReader = std::function<void(std::int32_t scan, Geometry::PointCloud& cloud)>;

// The transform that, composed after the source group's own transform, places the source group's
// scans onto the target group's, in the frame of the source's parent, with the fit of the last
// matching step. Changes nothing; a failed alignment throws and is never returned as a result,
// and so does one whose final match leaves almost no overlap. Each scan is read through the
// folders reached from the workspace root, none through a symbolic link (ReadHeldPoints).
Alignment AlignGroups(const Settings::Align& request, const Project& project, const Workspace& workspace,
                      const AlignProgress& progress);
// The same with each scan read by the reader given: an open project's reads through the folders
// that it holds.
Alignment AlignGroups(const Settings::Align& request, const Project& project, const ScanPointsReader& read,
                      const AlignProgress& progress);

// The transform of AlignGroups alone.
RigidTransform Align(const Settings::Align& request, const Project& project, const Workspace& workspace,
                     const AlignProgress& progress);

} // namespace Kor::Sorn
