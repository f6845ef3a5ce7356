/*
 * Computes per-vertex quantities of a triangle mesh: unit normals weighted by corner angle, the
 * vertices lying on creases, and the area belonging to each vertex. Normals and areas share one
 * scheme: the triangles are checked, a parallel pass stores one record per face, and a second
 * parallel pass lets each vertex sum the records of its own corners. Neither pass needs locks,
 * because each task writes only the slots of its own range. The crease search builds on the smooth
 * normals and runs serially, as it inserts into a std::set.
 */
#include "InstantMeshes/Normals.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "Buffer.h"
#include "EdgeGroups.h"
#include "Progress.h"

namespace InstantMeshes {
namespace {

// Faces or vertices per task: TBB splits a range only while it holds more than this many, so a
// mesh of 4096 faces is one task.
constexpr Eigen::Index kGrain = 4096;

// Widens to double before any subtraction, so edge vectors and cross products of close points lose
// less precision than in float.
inline Eigen::Vector3d Corner(const MatrixXf& V, std::uint32_t v) {
    return V.col(v).head<3>().cast<double>();
}

// A face's corners, read once for all that is computed from them.
struct FacePoints {
    Eigen::Vector3d p[3];

    FacePoints(const MatrixXu& F, const MatrixXf& V, Eigen::Index f)
        : p{Corner(V, F(0, f)), Corner(V, F(1, f)), Corner(V, F(2, f))} {}

    // The normal, as long as twice the face's area.
    Eigen::Vector3d normal() const { return (p[1] - p[0]).cross(p[2] - p[0]); }
};

inline Eigen::Vector3d FaceNormal(const MatrixXu& F, const MatrixXf& V, Eigen::Index f) {
    return FacePoints(F, V, f).normal();
}

// What a face adds to the normal of each of its corners: its unit normal (zero for a face without
// area, which adds nothing) times the angle at the corner.
struct CornerShares {
    Eigen::Vector3d unit;
    double angle[3];
};

// Computed once per face rather than once per corner: the angles' arc cosines are most of the cost.
Buffer<CornerShares> ComputeCornerShares(const MatrixXu& F, const MatrixXf& V) {
    Buffer<CornerShares> shares;
    shares.resize(static_cast<std::size_t>(F.cols()));
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, F.cols(), kGrain), [&](const auto& range) {
        for (Eigen::Index f = range.begin(); f != range.end(); ++f) {
            CornerShares& share = shares[static_cast<std::size_t>(f)];
            const FacePoints face(F, V, f);
            const Eigen::Vector3d n = face.normal();
            share.unit = n.squaredNorm() == 0.0 ? Eigen::Vector3d::Zero() : n.normalized();
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d& p = face.p[k];
                const Eigen::Vector3d d1 = face.p[(k + 1) % 3] - p, d2 = face.p[(k + 2) % 3] - p;
                const double cosine = d1.normalized().dot(d2.normalized());
                // Rounding can push the cosine of two nearly parallel edges just past 1, where
                // acos gives NaN; one NaN would spoil the whole sum of the vertex.
                share.angle[k] = std::acos(std::clamp(cosine, -1.0, 1.0));
            }
        }
    });
    return shares;
}

// Must run before any corner is read, since the face code takes rows 0 to 2 of F and uses their
// values as columns of V. An empty F passes whatever its row count.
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
    const VertexCorners at =
        vertex_corners(F.data(), static_cast<std::size_t>(F.cols()), static_cast<std::size_t>(V.cols()));
    const Buffer<CornerShares> shares = ComputeCornerShares(F, V);
    // Every vertex gathers its corners' shares in face order, so the sums do not depend on the threads.
    resize_fresh(N, 3, V.cols());
    // The loop writes only vertices whose sum has a length, so those without faces, or whose
    // shares cancel out, keep this zero normal.
    N.setZero();
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, V.cols(), kGrain), [&](const auto& range) {
        for (Eigen::Index v = range.begin(); v != range.end(); ++v) {
            Eigen::Vector3d sum = Eigen::Vector3d::Zero();
            for (std::uint32_t i = at.offsets[v]; i < at.offsets[v + 1]; ++i) {
                // Corners are numbered three to a face: corner 7 is corner 1 of face 2.
                const CornerShares& face = shares[at.corners[i] / 3];
                if (face.unit.squaredNorm() == 0.0) {
                    continue;
                }
                sum += face.unit * face.angle[at.corners[i] % 3];
            }
            const double norm = sum.norm();
            if (norm > 0.0) {
                N.col(v) = (sum / norm).cast<float>();
            }
        }
    });
    report(progress, "Generating smooth normals", 1.0f);
}

// Fills N with the smooth normals and leaves them as they are; creases are reported only as the
// set of their end vertices, replacing what the set held.
void generate_crease_normals(const MatrixXu& F, const MatrixXf& V, const VectorXu& V2E, const VectorXu& E2E,
                             VectorXb boundary, const VectorXb& nonManifold, float angle, MatrixXf& N,
                             std::set<std::uint32_t>& creases, const ProgressCallback& progress) {
    report(progress, "Generating crease normals", 0.0f);
    // Also checks F and its indices, which the loop below relies on when it reads F and V
    // directly.
    generate_smooth_normals(F, V, V2E, E2E, nonManifold, N);
    creases.clear();
    // Cosine falls as the angle grows, so a dot product below the limit means a sharper bend: for
    // 60 degrees the limit is 0.5, and normals 90 degrees apart give 0, a crease.
    const double limit = std::cos(static_cast<double>(angle) * M_PI / 180.0);
    for (Eigen::Index e = 0; e < E2E.size(); ++e) {
        const auto edge = static_cast<std::uint32_t>(e);
        // Edge e runs from corner e % 3 of face e / 3 to the next corner, wrapping round: edge 5
        // goes from corner 2 to corner 0 of face 1.
        const std::uint32_t a = F(edge % 3, edge / 3), b = F((edge + 1) % 3, edge / 3);
        const std::uint32_t opposite = E2E[e];
        // An edge without an opposite has no second face to compare, so the boundary flag of its
        // start decides. The size test lets a short or empty flag vector count as unset.
        bool crease = opposite == INVALID && boundary.size() > a && boundary[a];
        if (opposite != INVALID) {
            const Eigen::Vector3d n0 = FaceNormal(F, V, edge / 3), n1 = FaceNormal(F, V, opposite / 3);
            // Faces without area are left out first: their zero normal gives a dot product of 0,
            // which would pass for a right-angle bend.
            crease = n0.squaredNorm() > 0.0 && n1.squaredNorm() > 0.0 && n0.normalized().dot(n1.normalized()) < limit;
        }
        if (crease) {
            creases.insert(a);
            creases.insert(b);
        }
    }
    report(progress, "Generating crease normals", 1.0f);
}

// Each vertex receives a third of the area of every face around it, so the entries add up to the
// mesh's area, up to rounding. A vertex without faces gets 0.
void compute_dual_vertex_areas(const MatrixXu& F, const MatrixXf& V, const VectorXu&, const VectorXu&,
                               const VectorXb&, VectorXf& A, const ProgressCallback& progress) {
    report(progress, "Computing dual vertex areas", 0.0f);
    CheckTriangles(F, V);
    const VertexCorners at =
        vertex_corners(F.data(), static_cast<std::size_t>(F.cols()), static_cast<std::size_t>(V.cols()));
    // A sixth of each face's cross product (a third of its area), once per face rather than per corner.
    Buffer<double> shares;
    shares.resize(static_cast<std::size_t>(F.cols()));
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, F.cols(), kGrain), [&](const auto& range) {
        for (Eigen::Index f = range.begin(); f != range.end(); ++f) {
            // For a right triangle with legs 3 and 4 the cross product has length 12, so each
            // corner gets 2 of the area of 6.
            shares[static_cast<std::size_t>(f)] = FaceNormal(F, V, f).norm() / 6.0;
        }
    });
    resize_fresh(A, V.cols());
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, V.cols(), kGrain), [&](const auto& range) {
        for (Eigen::Index v = range.begin(); v != range.end(); ++v) {
            double area = 0.0;
            for (std::uint32_t i = at.offsets[v]; i < at.offsets[v + 1]; ++i) {
                area += shares[at.corners[i] / 3];
            }
            A[v] = static_cast<float>(area);
        }
    });
    report(progress, "Computing dual vertex areas", 1.0f);
}

} // namespace InstantMeshes
