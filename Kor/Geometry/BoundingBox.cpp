/*
 * Computes the box for a set of points and writes it into the flat arrays of BoundingBox. The
 * axis-aligned path takes Open3D's bounds with identity axes. The oriented path fits a box to the
 * axes of each usable hull face and keeps the least volume; a negative volume coming back sends
 * the same points to FlatBox, which searches in the plane of their two widest directions instead.
 * Each path ends in a Box, which the constructor copies out.
 */
#include "Kor/Geometry/BoundingBox.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <open3d/geometry/BoundingVolume.h>
#include <open3d/geometry/Qhull.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Kor/Core/Exception.h"

namespace Kor::Geometry {

namespace {

struct Box {
    Eigen::Vector3d center = Eigen::Vector3d::Zero();
    Eigen::Vector3d size = Eigen::Vector3d::Zero();
    Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();  // columns
    // Negative means no box was found; a fitted box of flat points has volume 0 and still counts
    // as found.
    double volume = -1;
};

// The box with the given orthonormal axes that holds every point.
Box FitBox(const std::vector<Eigen::Vector3d>& points, const Eigen::Matrix3d& axes) {
    // The limits start reversed so that the first point sets both; the points must therefore not
    // be empty.
    Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
    Eigen::Vector3d high = -low;
    for (const auto& p : points) {
        // For orthonormal axes the transpose is the inverse, so this gives the point's coordinate
        // along each axis.
        const Eigen::Vector3d local = axes.transpose() * p;
        low = low.cwiseMin(local);
        high = high.cwiseMax(local);
    }
    Box box;
    box.size = high - low;
    // The midpoint is in box coordinates and must be turned back: low (0,0,0) and high (2,4,6)
    // give the local middle (1,2,3), size (2,4,6) and volume 48.
    box.center = axes * (0.5 * (low + high));
    box.axes = axes;
    box.volume = box.size.prod();
    return box;
}

// The least-volume box over the faces of the convex hull; none (volume -1) when the hull cannot
// be built or has no usable face, as for flat or collinear points.
Box SmallestHullFaceBox(const std::vector<Eigen::Vector3d>& points) {
    std::shared_ptr<open3d::geometry::TriangleMesh> hull;
    try {
        hull = std::get<0>(open3d::geometry::Qhull::ComputeConvexHull(points, false));
    } catch (const std::exception&) {
        return {};
    }
    Box best;
    for (const auto& triangle : hull->triangles_) {
        const Eigen::Vector3d& a = hull->vertices_[triangle[0]];
        const Eigen::Vector3d edge = hull->vertices_[triangle[1]] - a;
        const Eigen::Vector3d normal = edge.cross(hull->vertices_[triangle[2]] - a);
        // Written as negated comparisons so that NaN lengths are skipped too.
        if (!(edge.squaredNorm() > 0) || !(normal.squaredNorm() > 0)) {
            continue;  // a sliver face has no direction to offer
        }
        Eigen::Matrix3d axes;
        axes.col(0) = edge.normalized();
        axes.col(2) = normal.normalized();
        // The normal is perpendicular to the edge by construction, so this third direction
        // completes a right-handed set.
        axes.col(1) = axes.col(2).cross(axes.col(0)).normalized();
        // The extremes along any direction lie on hull vertices, so the interior points need not
        // be visited.
        const Box box = FitBox(hull->vertices_, axes);
        if (std::isfinite(box.volume) && (best.volume < 0 || box.volume < best.volume)) {
            best = box;
        }
    }
    return best;
}

// 2-D convex hull (counter-clockwise) of points given by their plane coordinates.
std::vector<Eigen::Vector2d> PlanarHull(std::vector<Eigen::Vector2d> points) {
    // The chains below rely on this order by x, then y.
    std::sort(points.begin(), points.end(),
              [](const Eigen::Vector2d& a, const Eigen::Vector2d& b) { return a.x() < b.x() || (a.x() == b.x() && a.y() < b.y()); });
    // Positive when o, a, b turn left: (0,0), (1,0), (1,1) gives 1. Zero means collinear or
    // repeated points.
    const auto turn = [](const Eigen::Vector2d& o, const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
        return (a - o).x() * (b - o).y() - (a - o).y() * (b - o).x();
    };
    std::vector<Eigen::Vector2d> hull(2 * points.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        while (k >= 2 && turn(hull[k - 2], hull[k - 1], points[i]) <= 0) {
            --k;
        }
        hull[k++] = points[i];
    }
    // Walks back for the upper chain; the bound `lower` keeps it from popping points of the
    // finished lower chain. The start index needs at least one point.
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && turn(hull[k - 2], hull[k - 1], points[i]) <= 0) {
            --k;
        }
        hull[k++] = points[i];
    }
    // The walk back ends on the starting point again, so that repeat is dropped. Exactly collinear
    // points leave two entries.
    hull.resize(k > 1 ? k - 1 : k);
    return hull;
}

// For points without volume (a scan of a flat card, a line, one repeated point): the smallest
// rectangle in their plane, with zero thickness along the plane's normal.
Box FlatBox(const std::vector<Eigen::Vector3d>& points) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const auto& p : points) {
        mean += p;
    }
    mean /= static_cast<double>(points.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (const auto& p : points) {
        covariance += (p - mean) * (p - mean).transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    // Eigenvalues come in ascending order: column 2 is the direction of widest spread, column 1
    // the next, and column 0 the plane's normal.
    const Eigen::Vector3d major = solver.eigenvectors().col(2);
    const Eigen::Vector3d minor = solver.eigenvectors().col(1);

    std::vector<Eigen::Vector2d> planar;
    planar.reserve(points.size());
    for (const auto& p : points) {
        planar.emplace_back((p - mean).dot(major), (p - mean).dot(minor));
    }
    const auto hull = PlanarHull(planar);
    Eigen::Matrix3d axes;
    axes.col(0) = major;
    axes.col(1) = minor;
    axes.col(2) = major.cross(minor).normalized();
    // This starting box is also the answer when the hull has fewer than three corners, as for a
    // line.
    Box best = FitBox(points, axes);
    // Area is compared, not volume, because a thickness near zero would leave the volumes to
    // rounding.
    double bestArea = best.size.x() * best.size.y();
    // A smallest enclosing rectangle has a side along some hull edge, so trying each edge
    // direction is enough.
    for (std::size_t i = 0; hull.size() >= 3 && i < hull.size(); ++i) {
        const Eigen::Vector2d edge = hull[(i + 1) % hull.size()] - hull[i];
        if (!(edge.squaredNorm() > 0)) {
            continue;
        }
        const Eigen::Vector2d d = edge.normalized();
        Eigen::Matrix3d candidate;
        // Carries the edge direction and its left-hand perpendicular from plane coordinates back
        // to space: d = (0,1) gives the columns minor and -major.
        candidate.col(0) = (d.x() * major + d.y() * minor).normalized();
        candidate.col(1) = (-d.y() * major + d.x() * minor).normalized();
        candidate.col(2) = candidate.col(0).cross(candidate.col(1)).normalized();
        const Box box = FitBox(points, candidate);
        const double area = box.size.x() * box.size.y();
        if (area < bestArea) {
            best = box;
            bestArea = area;
        }
    }
    return best;
}

} // namespace

BoundingBox::BoundingBox(const std::vector<Eigen::Vector3d>& points, bool axisAligned) {
    Box box;
    if (axisAligned) {
        const auto aligned = open3d::geometry::AxisAlignedBoundingBox::CreateFromPoints(points);
        box.center = aligned.GetCenter();
        box.size = aligned.max_bound_ - aligned.min_bound_;
        box.axes = Eigen::Matrix3d::Identity();
    } else {
        // Four points are the fewest that can span a volume; four coplanar ones pass here and are
        // left to FlatBox.
        if (points.size() < 4) {
            KOR_THROW("Cannot create oriented bounding box with fewer than 4 points.");
        }
        box = SmallestHullFaceBox(points);
        if (box.volume < 0) {
            box = FlatBox(points);
        }
    }
    for (int i = 0; i < 3; ++i) {
        center[i] = box.center[i];
        size[i] = box.size[i];
        for (int j = 0; j < 3; ++j) {
            // Entry (i, j) is component i of axis j, so axes(1, 2) lands in rotation[5].
            rotation[3 * i + j] = box.axes(i, j);
        }
    }
}

} // namespace Kor::Geometry
