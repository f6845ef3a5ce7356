#include "Kor/Geometry/ICP.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>
#include <glog/logging.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Core/UsableCpus.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/KDTree.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/PointCloud.h"

namespace Kor::Geometry::Registration {
namespace {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using FloatPoints = std::vector<std::array<float, 3>>;

// How thin a point's patch of surface is along its normal, relative to across it.
constexpr double kNormalVariance = 0.001;
// The smallest single-precision step, 2^-23: the limits when a match limit is not positive.
constexpr float kFloatEpsilon = 1.1920929e-7f;
constexpr double kCosineEpsilon = 0.99999988079071044921875;
// Below this many points a pass is cheaper on one thread than the start of a parallel region.
constexpr std::int64_t kParallelPoints = 4096;

// The OpenMP runtime counts the CPUs of the affinity mask the process started with, and no CPU
// quota; a count that the process gave it (OMP_NUM_THREADS, omp_set_num_threads) still caps ours.
int Threads() {
    const auto usable = static_cast<int>(UsableCpuCount());
#ifdef _OPENMP
    return std::max(1, std::min(usable, omp_get_max_threads()));
#else
    return usable;
#endif
}

// Uniform read access to the positions and normals of both kinds of input, in double precision.
struct MeshPoints {
    const AnyMesh& mesh;
    std::size_t Size() const { return mesh.positions.size(); }
    Eigen::Vector3d Point(std::size_t i) const { return Widen(mesh.positions[i]); }
    Eigen::Vector3d Normal(std::size_t i) const { return Widen(mesh.normals[i]); }
    static Eigen::Vector3d Widen(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }
};

struct CloudPoints {
    const PointCloud& cloud;
    std::size_t Size() const { return cloud.points_.size(); }
    const Eigen::Vector3d& Point(std::size_t i) const { return cloud.points_[i]; }
    const Eigen::Vector3d& Normal(std::size_t i) const { return cloud.normals_[i]; }
};

// The covariance R_n diag(epsilon, 1, 1) R_n^T of a patch whose normal is n, R_n taking the x
// axis onto n. Near -x the formula divides by almost zero, and diag(epsilon, 1, 1) is right there.
Eigen::Matrix3f PatchCovariance(const Eigen::Vector3d& n, double epsilon) {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    const double x = n.x(), y = n.y(), z = n.z();
    if (!(x < -0.999)) {
        const double k = 1 / (1 + x);
        R << x, -y, -z,  //
            y, 1 - y * y * k, -y * z * k,  //
            z, -y * z * k, 1 - z * z * k;
    }
    return (R * Eigen::Vector3d(epsilon, 1, 1).asDiagonal() * R.transpose()).cast<float>();
}

template <typename Points>
std::vector<Eigen::Matrix3f> Covariances(const Points& points, double epsilon) {
    const auto count = static_cast<std::int64_t>(points.Size());
    std::vector<Eigen::Matrix3f> covariances(static_cast<std::size_t>(count));
#pragma omp parallel for schedule(static) if (count >= kParallelPoints) num_threads(Threads())
    for (std::int64_t i = 0; i < count; ++i) {
        covariances[i] = PatchCovariance(points.Normal(i), epsilon);
    }
    return covariances;
}

// The normal equations of one correspondence pass and the sums behind its statistics.
struct Equations {
    Matrix6 H = Matrix6::Zero();
    Vector6 b = Vector6::Zero();
    double error = 0;   // sum of w r^T C^-1 r
    double weight = 0;  // sum of w
    std::size_t pairs = 0;

    void Add(const Equations& other) {
        H += other.H;
        b += other.b;
        error += other.error;
        weight += other.weight;
        pairs += other.pairs;
    }
};

struct Limits {
    float squaredDistance;
    double cosine;
};

Limits MakeLimits(const ICPMatch& match) {
    Limits limits{};
    limits.squaredDistance = match.maximumDistance > 0
                                 ? static_cast<float>(match.maximumDistance * match.maximumDistance)
                                 : kFloatEpsilon;
    if (match.maximumAngle > 0) {
        limits.cosine = match.maximumAngle < 90 ? std::cos(match.maximumAngle * M_PI / 180) : 0.0;
    } else {
        limits.cosine = kCosineEpsilon;
    }
    return limits;
}

// One correspondence pass: pairs every moved source point with its nearest target point and
// sums the covariance-weighted Gauss-Newton equations of the kept pairs. The step only needs
// J^T W^T W J and J^T W^T W r, and W^T W is C^-1 itself, so the square root of C^-1 never has
// to be formed.
template <typename Source, typename Target>
Equations UpdateResult(ICPResult& result, const Source& source, const Target& target,
                       const std::vector<Eigen::Matrix3f>& sourceCovariances,
                       const std::vector<Eigen::Matrix3f>& targetCovariances, const KDTree& tree,
                       const Limits& limits) {
    const Eigen::Matrix3d R = Open3DHelpers::Rotation(result.transform);
    const Eigen::Vector3d t = Open3DHelpers::Translation(result.transform);
    const auto count = static_cast<std::int64_t>(source.Size());
    Equations total;
#pragma omp parallel if (count >= kParallelPoints) num_threads(Threads())
    {
        Equations local;
#pragma omp for schedule(static) nowait
        for (std::int64_t i = 0; i < count; ++i) {
            const Eigen::Vector3d p = R * source.Point(i) + t;
            const std::array<float, 3> query{static_cast<float>(p.x()), static_cast<float>(p.y()),
                                             static_cast<float>(p.z())};
            KDTree::KNNResult nearest;
            tree.NearestSearch(query.data(), nearest);
            if (nearest.count == 0 || !(nearest.distances[0] < limits.squaredDistance)) {
                continue;
            }
            const std::size_t j = nearest.indices[0];
            const double w = (R * source.Normal(i)).dot(target.Normal(j));
            if (!(w > limits.cosine)) {
                continue;
            }
            const Eigen::Matrix3d C = R * sourceCovariances[i].template cast<double>() * R.transpose() +
                                      targetCovariances[j].template cast<double>();
            const Eigen::Matrix3d M = C.inverse();
            const Eigen::Vector3d r = p - target.Point(j);
            // J = [A | I] with A = -[p]x, so J^T M J and J^T M r fall into blocks of M A and M r.
            Eigen::Matrix3d A;
            A << 0, p.z(), -p.y(),  //
                -p.z(), 0, p.x(),   //
                p.y(), -p.x(), 0;
            const Eigen::Matrix3d MA = M * A;
            const Eigen::Vector3d Mr = M * r;
            local.H.topLeftCorner<3, 3>().noalias() += w * (A.transpose() * MA);
            local.H.topRightCorner<3, 3>().noalias() += w * MA.transpose();
            local.H.bottomLeftCorner<3, 3>().noalias() += w * MA;
            local.H.bottomRightCorner<3, 3>().noalias() += w * M;
            local.b.head<3>().noalias() += w * (A.transpose() * Mr);
            local.b.tail<3>().noalias() += w * Mr;
            local.error += w * r.dot(Mr);
            local.weight += w;
            ++local.pairs;
        }
#pragma omp critical(GetRegistrationResultAndCorrespondences)
        total.Add(local);
    }
    if (total.weight > 0) {
        result.matchedPoints = total.pairs;
        result.matchRatio = static_cast<double>(total.pairs) / static_cast<double>(source.Size());
        result.rmse = std::sqrt(total.error / (3 * total.weight));
    } else {
        result.matchedPoints = 0;
        result.matchRatio = 0;
        result.rmse = 0;
    }
    return total;
}

// The small motion that minimises the pass's objective: rotation angles about x, y and z, then
// the translation. Zero pivots (no pairs, or a degenerate direction) give zero components.
RigidTransform Increment(const Equations& equations) {
    const Vector6 x = equations.H.ldlt().solve(-equations.b);
    const double sa = std::sin(x[0]), ca = std::cos(x[0]);
    const double sb = std::sin(x[1]), cb = std::cos(x[1]);
    const double sc = std::sin(x[2]), cc = std::cos(x[2]);
    const cv::Matx33d rotation(cb * cc, sa * sb * cc - ca * sc, ca * sb * cc + sa * sc,  //
                               cb * sc, sa * sb * sc + ca * cc, ca * sb * sc - sa * cc,  //
                               -sb, sa * cb, ca * cb);
    return RigidTransform(rotation, cv::Vec3d(x[3], x[4], x[5]));
}

// Sum of squares over the 9 rotation and 3 translation entries of a - b.
double SquaredDifference(const RigidTransform& a, const RigidTransform& b) {
    double sum = 0;
    for (int i = 0; i < 9; ++i) {
        const double d = a.rotation.val[i] - b.rotation.val[i];
        sum += d * d;
    }
    for (int i = 0; i < 3; ++i) {
        const double d = a.translation[i] - b.translation[i];
        sum += d * d;
    }
    return sum;
}

double SquaredNorm(const RigidTransform& transform) {
    return SquaredDifference(transform, RigidTransform(cv::Matx33d::zeros(), cv::Vec3d(0, 0, 0)));
}

std::string Fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

std::string IterationMessage(const ICPResult& result, double parameterChange) {
    return "ICP: iteration=" + std::to_string(result.iterations) + " match_ratio=" + Fixed(result.matchRatio) +
           " rmse=" + Fixed(result.rmse) + " parameter_change=" + Fixed(parameterChange);
}

std::string TransformText(const RigidTransform& transform) {
    const cv::Vec3d v = RotationVector(transform.rotation);
    const cv::Vec3d& t = transform.translation;
    std::ostringstream text;
    text << "[" << v[0] << ", " << v[1] << ", " << v[2] << "] [" << t[0] << ", " << t[1] << ", " << t[2] << "]";
    return text.str();
}

void CheckNormals(bool sourceHasNormals, bool targetHasNormals) {
    if (!sourceHasNormals) {
        KOR_THROW("Cannot run ICP.  The source points have no normals.");
    }
    if (!targetHasNormals) {
        KOR_THROW("Cannot run ICP.  The target points have no normals.");
    }
}

template <typename Source, typename Target>
ICPResult Run(const Source& source, const Target& target, const FloatPoints& targetPositions,
              const RigidTransform& initial, const ICPMatch& match, const ICPTermination& termination,
              const ICPProgress& progress, std::chrono::steady_clock::time_point start, bool logTransforms) {
    const std::vector<Eigen::Matrix3f> sourceCovariances = Covariances(source, kNormalVariance);
    const std::vector<Eigen::Matrix3f> targetCovariances = Covariances(target, kNormalVariance);
    const KDTree tree{KDTree::Points(targetPositions)};
    ICPResult result;
    result.transform = initial;
    const Limits limits = MakeLimits(match);

    double previousRmse = 0;
    for (int k = 1; k <= termination.maximumIterations; ++k) {
        result.iterations = k;
        const RigidTransform previous = result.transform;
        const double size = SquaredNorm(previous);
        const Equations equations =
            UpdateResult(result, source, target, sourceCovariances, targetCovariances, tree, limits);
        result.transform = Increment(equations).Apply(previous);
        const double change = SquaredDifference(result.transform, previous);
        progress(IterationMessage(result, change), k - 1, termination.maximumIterations);
        if (size * termination.parameterChange > change) {
            result.convergence = ICPResult::Convergence::Parameters;
            break;
        }
        if (previousRmse * termination.residualChange > std::abs(result.rmse - previousRmse)) {
            result.convergence = ICPResult::Convergence::Residuals;
            break;
        }
        previousRmse = result.rmse;
    }

    std::ostringstream summary;
    summary << "ICP with normals [" << ElapsedMilliseconds(start) << " ms]"
            << "\n    Source points  : " << source.Size() << "\n    Target points  : " << target.Size()
            << "\n    Matched points : " << result.matchedPoints << "\n    Match ratio    : " << result.matchRatio
            << "\n    RMSE           : " << result.rmse << "\n    Iterations     : " << result.iterations
            << "\n    Convergence    : " << ToString(result.convergence);
    if (logTransforms) {
        summary << "\n    Initial transform: " << TransformText(initial)
                << "\n    Final transform: " << TransformText(result.transform);
    }
    LOG(INFO) << summary.str();
    return result;
}

} // namespace

const char* ToString(ICPResult::Convergence convergence) {
    switch (convergence) {
    case ICPResult::Convergence::Parameters:
        return "Parameters";
    case ICPResult::Convergence::Residuals:
        return "Residuals";
    case ICPResult::Convergence::None:
        break;
    }
    return "None";
}

ICPResult ICP(const AnyMesh& source, const AnyMesh& target, const RigidTransform& initial, const ICPMatch& match,
              const ICPTermination& termination, const ICPProgress& progress) {
    const auto start = std::chrono::steady_clock::now();
    CheckNormals(source.HasNormals(), target.HasNormals());
    return Run(MeshPoints{source}, MeshPoints{target}, target.positions, initial, match, termination, progress,
               start, false);
}

ICPResult ICP(const PointCloud& source, const PointCloud& target, const RigidTransform& initial,
              const ICPMatch& match, const ICPTermination& termination, const ICPProgress& progress) {
    const auto start = std::chrono::steady_clock::now();
    CheckNormals(source.HasNormals(), target.HasNormals());
    FloatPoints targetPositions(target.points_.size());
    for (std::size_t i = 0; i < targetPositions.size(); ++i) {
        const Eigen::Vector3d& q = target.points_[i];
        targetPositions[i] = {static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z())};
    }
    return Run(CloudPoints{source}, CloudPoints{target}, targetPositions, initial, match, termination, progress,
               start, true);
}

} // namespace Kor::Geometry::Registration
