#pragma once

#include <array>
#include <vector>

#include "InstantMeshes/BVH.h"

namespace InstantMeshes {

using Triangle = std::array<std::uint32_t, 3>;

// Isotropic remeshing of a triangle mesh towards one edge length: long edges are split, short
// ones collapsed, edges flipped towards valence 6 (4 on a boundary) and vertices relaxed in their
// tangent plane and put back onto the surface. Boundary and non-manifold edges are kept in place:
// a boundary vertex only goes where its boundary runs straight, so no hole opens or closes.
class Remesher {
public:
    Remesher(std::vector<Eigen::Vector3f> points, std::vector<Triangle> triangles, const BVH& surface);

    void run(float length, int iterations);
    // Removes vertices no face uses.
    void compact();

    std::vector<Eigen::Vector3f>& points() { return mPoints; }
    std::vector<Triangle>& triangles() { return mTriangles; }

private:
    struct Topology;

    void splitLongEdges(float length);
    bool collapseShortEdges(float length);
    void flipEdges();
    void relax();
    Eigen::Vector3f project(const Eigen::Vector3f& p) const { return mSurface.closestPoint(p); }

    std::vector<Eigen::Vector3f> mPoints;
    std::vector<Triangle> mTriangles;
    const BVH& mSurface;
};

// Unit normals of triangles; zero for a degenerate one.
Eigen::Vector3f triangle_normal(const std::vector<Eigen::Vector3f>& points, const Triangle& t);

} // namespace InstantMeshes
