/*
 * Answers two queries about a surface: the vertices nearest to a point, through a k-d tree, and
 * the closest point on nearby triangles. The constructor builds the tree from a double-precision
 * copy of the vertices, then lists the faces around each vertex. closestPoint joins both
 * structures: the tree proposes vertices, and their listed faces are measured exactly against the
 * caller's matrices. setData rebuilds the face lists but not the tree, so the vertex positions
 * must be the same as at construction.
 */
#include "InstantMeshes/BVH.h"

#include <algorithm>
#include <limits>

#include <open3d/geometry/KDTreeFlann.h>

#include "Progress.h"

namespace InstantMeshes {

struct BVH::Index {
    Eigen::MatrixXd points;
    open3d::geometry::KDTreeFlann tree;
};

// The special members are defined here because unique_ptr can destroy an Index only where that
// type is complete.
BVH::BVH() = default;

BVH::BVH(const MatrixXu* F, const MatrixXf* V, const MatrixXf* N, const AlignedBox3f& aabb,
         const ProgressCallback& progress)
    : mF(F), mV(V), mN(N), mAABB(aabb) {
    report(progress, "Building BVH", 0.0f);
    if (V != nullptr && V->cols() > 0) {
        if (F != nullptr) {
            check_indices(*F, V->cols());
        }
        mIndex = std::make_unique<Index>();
        mIndex->points = V->topRows(3).cast<double>();
        mIndex->tree.SetMatrixData(mIndex->points);
    }
    buildFaceLists();
    report(progress, "Building BVH", 1.0f);
}

BVH::BVH(BVH&& other) noexcept = default;
BVH& BVH::operator=(BVH&& other) noexcept = default;
BVH::~BVH() = default;

bool BVH::hasNodes() const { return mIndex != nullptr; }

void BVH::setData(const MatrixXu* F, const MatrixXf* V, const MatrixXf* N) {
    mF = F;
    mV = V;
    mN = N;
    buildFaceLists();
}

void BVH::buildFaceLists() {
    mFaceOffsets.clear();
    mFaceList.clear();
    if (mF == nullptr || mV == nullptr || mF->rows() != 3) {
        return;
    }
    const MatrixXu& F = *mF;
    // Counts go in one slot late, so the running sum turns them into start offsets. Faces (0,1,2)
    // and (0,2,3) give 0,2,1,2,1, then 0,2,3,5,6: vertex 2 owns entries 3 and 4.
    mFaceOffsets.assign(static_cast<std::size_t>(mV->cols()) + 1, 0);
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        ++mFaceOffsets[F.data()[i] + 1];
    }
    for (std::size_t v = 1; v < mFaceOffsets.size(); ++v) {
        mFaceOffsets[v] += mFaceOffsets[v - 1];
    }
    mFaceList.resize(static_cast<std::size_t>(F.size()));
    // A separate write position per vertex, so that mFaceOffsets keeps the starts.
    std::vector<std::uint32_t> fill(mFaceOffsets.begin(), mFaceOffsets.end() - 1);
    for (Eigen::Index f = 0; f < F.cols(); ++f) {
        for (int k = 0; k < 3; ++k) {
            mFaceList[fill[F(k, f)]++] = static_cast<std::uint32_t>(f);
        }
    }
}

std::vector<std::uint32_t> BVH::findKNearest(const Eigen::Vector3f& p, int k) const {
    std::vector<std::uint32_t> result;
    if (!mIndex || k <= 0) {
        return result;
    }
    std::vector<int> indices;
    std::vector<double> distances;
    mIndex->tree.SearchKNN(Eigen::Vector3d(p.cast<double>()), k, indices, distances);
    result.assign(indices.begin(), indices.end());
    return result;
}

namespace {

// Closest point of triangle (a, b, c) to p, by the regions of the triangle's Voronoi diagram.
Eigen::Vector3d ClosestOnTriangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                  const Eigen::Vector3d& c) {
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // Edge ab is closest, and the ratio is how far along it p projects. With a=(0,0), b=(1,0),
    // c=(0,1) and p=(0.5,-1), d1=0.5 and d3=-0.5 give 0.5, hence (0.5,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / (d1 - d3));
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    const double denominator = va + vb + vc;
    // A triangle without area can get this far; the negated test also catches NaN, and corner a
    // stands in rather than a division by zero.
    if (!(denominator > 0)) return a;
    return a + ab * (vb / denominator) + ac * (vc / denominator);
}

} // namespace

Eigen::Vector3f BVH::closestPoint(const Eigen::Vector3f& p) const {
    if (!mIndex || mFaceList.empty()) {
        return p;
    }
    // The faces of the nearest vertices hold the closest point wherever the surface is sampled
    // finer than its curvature, which the subdivision before extraction ensures.
    constexpr int kCandidates = 8;
    const Eigen::Vector3d q = p.cast<double>();
    double best = std::numeric_limits<double>::infinity();
    // Stays the query point if none of the candidate vertices has a face.
    Eigen::Vector3d closest = q;
    const MatrixXu& F = *mF;
    const MatrixXf& V = *mV;
    for (const std::uint32_t v : findKNearest(p, kCandidates)) {
        for (std::uint32_t i = mFaceOffsets[v]; i < mFaceOffsets[v + 1]; ++i) {
            const std::uint32_t f = mFaceList[i];
            const Eigen::Vector3d c = ClosestOnTriangle(q, V.col(F(0, f)).head<3>().cast<double>(),
                                                        V.col(F(1, f)).head<3>().cast<double>(),
                                                        V.col(F(2, f)).head<3>().cast<double>());
            // Squared distances order the same as distances. A face shared by several candidates
            // is measured again, but the strict comparison leaves the result unchanged.
            const double d = (c - q).squaredNorm();
            if (d < best) {
                best = d;
                closest = c;
            }
        }
    }
    return closest.cast<float>();
}

} // namespace InstantMeshes
