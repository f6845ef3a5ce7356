/*
 * Casts rays at a triangle mesh through a uniform grid, and measures how far points lie from its
 * surface. The constructor lists each triangle in every cell that its bounding box overlaps.
 * Intersect then walks those cells in the order the ray crosses them, tests their triangles with
 * HitTriangle and stops once no later cell can hold a nearer hit. Distances uses none of the grid:
 * it hands the vertices and triangles to an Open3D scene built anew on each call.
 */
#include "Support/SyntheticScanner/MeshShape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <open3d/core/Tensor.h>
#include <open3d/t/geometry/RaycastingScene.h>

namespace Kor::Testing {

namespace {

// A point on the grid's upper face gives an index equal to count; clamping puts it in the last
// cell.
int Clamp(int value, int count) { return std::min(std::max(value, 0), count - 1); }

} // namespace

MeshShape::MeshShape(std::vector<cv::Vec3d> vertices, std::vector<cv::Vec3i> triangles)
    : _vertices(std::move(vertices)), _triangles(std::move(triangles)) {
    cv::Vec3d high;
    // The bounds start inside out, so the first vertex sets both.
    for (int axis = 0; axis < 3; ++axis) {
        _low[axis] = std::numeric_limits<double>::infinity();
        high[axis] = -std::numeric_limits<double>::infinity();
    }
    for (const cv::Vec3d& v : _vertices) {
        for (int axis = 0; axis < 3; ++axis) {
            _low[axis] = std::min(_low[axis], v[axis]);
            high[axis] = std::max(high[axis], v[axis]);
        }
    }
    // About 2 triangles per cell on a surface.
    const int side = std::max(1, static_cast<int>(std::cbrt(static_cast<double>(_triangles.size())) * 1.5));
    // Every axis gets the same number of cells: 2000 triangles give 18, as 12.6 * 1.5 is cut to an
    // integer. The floor of 1e-9 keeps a flat mesh from getting a cell size of zero, which is a
    // divisor below and in Intersect.
    for (int axis = 0; axis < 3; ++axis) {
        _cells[axis] = side;
        _cellSize[axis] = std::max((high[axis] - _low[axis]) / side, 1e-9);
    }
    _cellTriangles.resize(static_cast<std::size_t>(side) * side * side);
    // A bounding box may overlap cells that the triangle itself misses. That costs some needless
    // tests, but a ray finds the triangle from whichever cell it meets it in.
    for (int t = 0; t < static_cast<int>(_triangles.size()); ++t) {
        cv::Vec3i first, last;
        for (int axis = 0; axis < 3; ++axis) {
            double low = std::numeric_limits<double>::infinity(), top = -low;
            for (int k = 0; k < 3; ++k) {
                low = std::min(low, _vertices[_triangles[t][k]][axis]);
                top = std::max(top, _vertices[_triangles[t][k]][axis]);
            }
            first[axis] = Clamp(static_cast<int>((low - _low[axis]) / _cellSize[axis]), side);
            last[axis] = Clamp(static_cast<int>((top - _low[axis]) / _cellSize[axis]), side);
        }
        for (int z = first[2]; z <= last[2]; ++z) {
            for (int y = first[1]; y <= last[1]; ++y) {
                for (int x = first[0]; x <= last[0]; ++x) {
                    // x runs fastest, then y, then z, and Intersect must use the same order. With
                    // a side of 18, cell (2, 1, 0) has index 20.
                    _cellTriangles[(static_cast<std::size_t>(z) * side + y) * side + x].push_back(t);
                }
            }
        }
    }
}

MeshShape::~MeshShape() = default;

// Möller-Trumbore; both sides of a triangle count.
double MeshShape::HitTriangle(int triangle, const cv::Vec3d& origin, const cv::Vec3d& direction) const {
    const cv::Vec3d& a = _vertices[_triangles[triangle][0]];
    const cv::Vec3d e1 = _vertices[_triangles[triangle][1]] - a;
    const cv::Vec3d e2 = _vertices[_triangles[triangle][2]] - a;
    const cv::Vec3d p = direction.cross(e2);
    const double determinant = e1.dot(p);
    // A determinant near zero means that the ray runs parallel to the triangle's plane or that the
    // triangle has no area. Its sign tells the side, so only its size is tested.
    if (std::abs(determinant) < 1e-14) {
        return noHit;
    }
    const cv::Vec3d s = origin - a;
    const double u = s.dot(p) / determinant;
    if (u < 0 || u > 1) {
        return noHit;
    }
    const cv::Vec3d q = s.cross(e1);
    const double v = direction.dot(q) / determinant;
    // v needs no upper limit of its own: u is at least 0 here, so u + v <= 1 covers it.
    if (v < 0 || u + v > 1) {
        return noHit;
    }
    const double t = e2.dot(q) / determinant;
    // Hits behind the origin or practically at it do not count, so a ray that starts on the
    // surface does not hit its own starting point.
    return t > 1e-9 ? t : noHit;
}

double MeshShape::Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const {
    // The ray's span inside the grid's box.
    double enter = 0, leave = std::numeric_limits<double>::infinity();
    // Each axis limits the ray to the span between two faces, and the ray is in the box where the
    // three spans overlap. As enter starts at 0, a ray from inside the box begins at its origin,
    // and a box wholly behind the origin ends with leave below enter.
    for (int axis = 0; axis < 3; ++axis) {
        const double high = _low[axis] + _cellSize[axis] * _cells[axis];
        // A ray parallel to these faces never crosses them, so only its origin decides. Dividing
        // would give NaN for an origin on a face.
        if (direction[axis] == 0) {
            if (origin[axis] < _low[axis] || origin[axis] > high) {
                return noHit;
            }
            continue;
        }
        double t0 = (_low[axis] - origin[axis]) / direction[axis];
        double t1 = (high - origin[axis]) / direction[axis];
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        enter = std::max(enter, t0);
        leave = std::min(leave, t1);
    }
    if (enter > leave) {
        return noHit;
    }
    // Walk the cells along the ray (3D digital differential analyser).
    const cv::Vec3d start = origin + enter * direction;
    // next holds, per axis, the ray distance to the coming cell face, and delta the distance
    // between two such faces. Both count from origin, not start, so they compare directly with
    // hits. With low 0, cell size 2, origin -3 and direction +1, next starts at 5 and delta is 2.
    cv::Vec3i cell, step;
    cv::Vec3d next, delta;
    for (int axis = 0; axis < 3; ++axis) {
        cell[axis] = Clamp(static_cast<int>((start[axis] - _low[axis]) / _cellSize[axis]), _cells[axis]);
        if (direction[axis] > 0) {
            step[axis] = 1;
            next[axis] = (_low[axis] + (cell[axis] + 1) * _cellSize[axis] - origin[axis]) / direction[axis];
            delta[axis] = _cellSize[axis] / direction[axis];
        } else if (direction[axis] < 0) {
            step[axis] = -1;
            next[axis] = (_low[axis] + cell[axis] * _cellSize[axis] - origin[axis]) / direction[axis];
            delta[axis] = -_cellSize[axis] / direction[axis];
        } else {
            // Infinity keeps this axis from being chosen for a step.
            step[axis] = 0;
            next[axis] = std::numeric_limits<double>::infinity();
            delta[axis] = std::numeric_limits<double>::infinity();
        }
    }
    double nearest = noHit;
    while (true) {
        const std::size_t index =
            (static_cast<std::size_t>(cell[2]) * _cells[1] + cell[1]) * _cells[0] + cell[0];
        for (int triangle : _cellTriangles[index]) {
            nearest = std::min(nearest, HitTriangle(triangle, origin, direction));
        }
        // The axis whose face comes first is crossed. On a tie the later axis goes first and the
        // other follows in a step of no length.
        const int axis = next[0] < next[1] ? (next[0] < next[2] ? 0 : 2) : (next[1] < next[2] ? 1 : 2);
        // A hit within the cells walked so far cannot be beaten by a later cell.
        if (nearest <= next[axis] || next[axis] > leave) {
            return nearest;
        }
        cell[axis] += step[axis];
        // Rounding can put leave slightly past the last face, so the index needs its own check.
        if (cell[axis] < 0 || cell[axis] >= _cells[axis]) {
            return nearest;
        }
        next[axis] += delta[axis];
    }
}

// Open3D works here in 32-bit floats, so the returned doubles carry only float precision: near
// 600, neighbouring floats lie about 0.00006 apart.
std::vector<double> MeshShape::Distances(const std::vector<cv::Vec3d>& points) const {
    open3d::t::geometry::RaycastingScene scene;
    std::vector<float> positions;
    for (const cv::Vec3d& v : _vertices) {
        positions.insert(positions.end(), {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])});
    }
    std::vector<std::uint32_t> indices;
    for (const cv::Vec3i& t : _triangles) {
        indices.insert(indices.end(), {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                       static_cast<std::uint32_t>(t[2])});
    }
    scene.AddTriangles(
        open3d::core::Tensor(positions, {static_cast<std::int64_t>(_vertices.size()), 3}, open3d::core::Float32),
        open3d::core::Tensor(indices, {static_cast<std::int64_t>(_triangles.size()), 3}, open3d::core::UInt32));
    std::vector<float> query;
    for (const cv::Vec3d& p : points) {
        query.insert(query.end(), {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
    }
    const open3d::core::Tensor distances = scene.ComputeDistance(
        open3d::core::Tensor(query, {static_cast<std::int64_t>(points.size()), 3}, open3d::core::Float32));
    const std::vector<float> values = distances.ToFlatVector<float>();
    return {values.begin(), values.end()};
}

} // namespace Kor::Testing
