#include "InstantMeshes/Normals.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Progress.h"

namespace InstantMeshes {
namespace {

Eigen::Vector3d Corner(const MatrixXf& V, std::uint32_t v) { return V.col(v).head<3>().cast<double>(); }

Eigen::Vector3d FaceNormal(const MatrixXu& F, const MatrixXf& V, Eigen::Index f) {
    const Eigen::Vector3d p0 = Corner(V, F(0, f));
    return (Corner(V, F(1, f)) - p0).cross(Corner(V, F(2, f)) - p0);
}

void CheckTriangles(const MatrixXu& F, const MatrixXf& V) {
    if (F.size() > 0 && F.rows() != 3) {
        throw std::invalid_argument("Normals need a triangle mesh.");
    }
    check_indices(F, V.cols());
}

} // namespace

void generate_smooth_normals(const MatrixXu& F, const MatrixXf& V, const VectorXu&, const VectorXu&,
                             const VectorXb&, MatrixXf& N, const ProgressCallback& progress) {
    report(progress, "Generating smooth normals", 0.0f);
    CheckTriangles(F, V);
    Eigen::MatrixXd sums = Eigen::MatrixXd::Zero(3, V.cols());
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        const Eigen::Vector3d n = FaceNormal(F, V, f);
        if (n.squaredNorm() == 0.0) {
            continue;
        }
        const Eigen::Vector3d unit = n.normalized();
        for (int k = 0; k < 3; ++k) {
            const Eigen::Vector3d p = Corner(V, F(k, f));
            const Eigen::Vector3d d1 = Corner(V, F((k + 1) % 3, f)) - p, d2 = Corner(V, F((k + 2) % 3, f)) - p;
            const double cosine = d1.normalized().dot(d2.normalized());
            sums.col(F(k, f)) += unit * std::acos(std::clamp(cosine, -1.0, 1.0));
        }
    }
    N.setZero(3, V.cols());
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        const double norm = sums.col(v).norm();
        if (norm > 0.0) {
            N.col(v) = (sums.col(v) / norm).cast<float>();
        }
    }
    report(progress, "Generating smooth normals", 1.0f);
}

void generate_crease_normals(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                             VectorXb boundary, const VectorXb& nonManifold, float angle, MatrixXf& N,
                             std::set<std::uint32_t>& creases, const ProgressCallback& progress) {
    report(progress, "Generating crease normals", 0.0f);
    generate_smooth_normals(F, V, V2E, E2E, nonManifold, N);
    creases.clear();
    const double limit = std::cos(static_cast<double>(angle) * M_PI / 180.0);
    for (Eigen::Index e = 0; e < E2E.size(); ++e) {
        const auto edge = static_cast<std::uint32_t>(e);
        const std::uint32_t a = F(edge % 3, edge / 3), b = F((edge + 1) % 3, edge / 3);
        const std::uint32_t opposite = E2E[e];
        bool crease = opposite == INVALID && boundary.size() > a && boundary[a];
        if (opposite != INVALID) {
            const Eigen::Vector3d n0 = FaceNormal(F, V, edge / 3), n1 = FaceNormal(F, V, opposite / 3);
            crease = n0.squaredNorm() > 0.0 && n1.squaredNorm() > 0.0 && n0.normalized().dot(n1.normalized()) < limit;
        }
        if (crease) {
            creases.insert(a);
            creases.insert(b);
        }
    }
    report(progress, "Generating crease normals", 1.0f);
}

void compute_dual_vertex_areas(const MatrixXu& F, const MatrixXf& V, const VectorXu&, const VectorXu&,
                               const VectorXb&, VectorXf& A, const ProgressCallback& progress) {
    report(progress, "Computing dual vertex areas", 0.0f);
    CheckTriangles(F, V);
    Eigen::VectorXd areas = Eigen::VectorXd::Zero(V.cols());
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        const double third = FaceNormal(F, V, f).norm() / 6.0;
        for (int k = 0; k < 3; ++k) {
            areas[F(k, f)] += third;
        }
    }
    A = areas.cast<float>();
    report(progress, "Computing dual vertex areas", 1.0f);
}

} // namespace InstantMeshes
