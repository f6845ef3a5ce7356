#pragma once

#include <memory>
#include <vector>

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// Nearest-neighbour search over the vertices of a mesh or cloud, and closest points on its
// triangles. It reads the matrices it is given through their addresses: they must outlive it,
// and when they move elsewhere (unchanged) it is pointed at their new place with setData.
class BVH {
public:
    BVH();
    BVH(const MatrixXu* F, const MatrixXf* V, const MatrixXf* N, const AlignedBox3f& aabb,
        const ProgressCallback& progress = {});
    BVH(BVH&& other) noexcept;
    BVH& operator=(BVH&& other) noexcept;
    ~BVH();

    // Whether the search structure holds any vertex.
    bool hasNodes() const;
    void setData(const MatrixXu* F, const MatrixXf* V, const MatrixXf* N);

    // Indices of up to k vertices nearest to p, nearest first.
    std::vector<std::uint32_t> findKNearest(const Eigen::Vector3f& p, int k) const;
    // The point of the triangles near p that lies closest to it (p itself without triangles).
    Eigen::Vector3f closestPoint(const Eigen::Vector3f& p) const;

    const MatrixXu* F() const { return mF; }
    const MatrixXf* V() const { return mV; }
    const MatrixXf* N() const { return mN; }

private:
    struct Index;
    void buildFaceLists();

    const MatrixXu* mF = nullptr;
    const MatrixXf* mV = nullptr;
    const MatrixXf* mN = nullptr;
    AlignedBox3f mAABB;
    std::unique_ptr<Index> mIndex;
    // Faces of every vertex, as offsets into one list.
    std::vector<std::uint32_t> mFaceOffsets, mFaceList;
};

} // namespace InstantMeshes
