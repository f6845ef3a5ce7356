#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Kor/Core/RigidTransform.h"

namespace Kor::Geometry {
struct AnyMesh;
class PointCloud;
} // namespace Kor::Geometry

namespace Kor::Geometry::Registration {

// Which pairs of nearest points take part in a step.
struct ICPMatch {
    double maximumDistance;  // largest distance between the members of a pair
    double maximumAngle;     // largest angle between their normals, in degrees
};

struct ICPTermination {
    int maximumIterations;
    double parameterChange;  // relative to the squared size of the transform
    double residualChange;   // relative to the previous RMSE
};

struct ICPResult {
    enum class Convergence : std::int32_t { None = 0, Parameters = 1, Residuals = 2 };

    // Maps source coordinates into target coordinates; includes the last step.
    RigidTransform transform;
    // The statistics of the pairs found with the transform before the last step. A result with
    // no matched point never saw the target: callers must not take its transform as aligned.
    std::size_t matchedPoints = 0;
    double matchRatio = 0;
    double rmse = 0;
    int iterations = 0;
    Convergence convergence = Convergence::None;
};

// Called once per iteration with a text, the iteration index from 0 and the iteration limit.
using ICPProgress = std::function<void(const std::string&, int, int)>;

// Plane-to-plane ICP: every point stands for a small patch of surface that is thin along its
// (unit) normal, and each Gauss-Newton step weights a pair by how well both patches agree.
ICPResult ICP(const AnyMesh& source, const AnyMesh& target, const RigidTransform& initial, const ICPMatch& match,
              const ICPTermination& termination, const ICPProgress& progress = [](const std::string&, int, int) {});
ICPResult ICP(const PointCloud& source, const PointCloud& target, const RigidTransform& initial,
              const ICPMatch& match, const ICPTermination& termination,
              const ICPProgress& progress = [](const std::string&, int, int) {});

const char* ToString(ICPResult::Convergence convergence);

} // namespace Kor::Geometry::Registration
