#include "InstantMeshes/MultiResolutionHierarchy.h"

#include <cmath>
#include <stdexcept>

#include "Progress.h"

namespace InstantMeshes {

Eigen::Vector3f any_tangent(const Eigen::Vector3f& n) {
    const Eigen::Vector3f axis = std::abs(n.x()) < 0.9f ? Eigen::Vector3f::UnitX() : Eigen::Vector3f::UnitY();
    const Eigen::Vector3f t = axis - n * n.dot(axis);
    const float norm = t.norm();
    return norm > 0.0f ? Eigen::Vector3f(t / norm) : Eigen::Vector3f::UnitX();
}

void MultiResolutionHierarchy::build(bool, const ProgressCallback& progress) {
    report(progress, "Building multiresolution hierarchy", 0.0f);
    const Eigen::Index n = mV.cols();
    if (mN.cols() != n || static_cast<Eigen::Index>(mAdjacency.size()) != n || mA.size() != n) {
        throw std::invalid_argument("The hierarchy's positions, normals, areas and adjacency differ in size.");
    }
    check_indices(mF, n);
    clearConstraints();
    resetSolution();
    report(progress, "Building multiresolution hierarchy", 1.0f);
}

void MultiResolutionHierarchy::resetSolution() {
    const Eigen::Index n = mV.cols();
    mQ.resize(3, n);
    for (Eigen::Index v = 0; v < n; ++v) {
        mQ.col(v) = any_tangent(mN.col(v).head<3>());
    }
    mO = mV.topRows(3);
}

void MultiResolutionHierarchy::clearConstraints() {
    const Eigen::Index n = mV.cols();
    mCQ.setZero(3, n);
    mCO.setZero(3, n);
    mCQw.setZero(n);
    mCOw.setZero(n);
}

void MultiResolutionHierarchy::propagateConstraints(int, int) {
    for (Eigen::Index v = 0; v < mV.cols(); ++v) {
        if (mCQw[v] > 0.0f) {
            const Eigen::Vector3f n = mN.col(v).head<3>();
            Eigen::Vector3f q = mCQ.col(v) - n * n.dot(mCQ.col(v));
            mCQ.col(v) = q.norm() > 0.0f ? Eigen::Vector3f(q.normalized()) : any_tangent(n);
        }
    }
}

} // namespace InstantMeshes
