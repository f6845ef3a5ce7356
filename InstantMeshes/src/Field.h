#pragma once

#include <array>
#include <cmath>

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// The local comparisons the field solvers and the singularity search share: which of a neighbour's
// symmetric orientations matches one's own, and which lattice points of two neighbouring position
// fields stand for the same point.

using Vector3f = Eigen::Vector3f;

// Moves v by the smallest rotation that carries unit vector from onto unit vector to.
inline Vector3f Transport(const Vector3f& v, const Vector3f& from, const Vector3f& to) {
    const float c = from.dot(to);
    if (c <= -1.0f + 1e-6f) {
        return -v;
    }
    const Vector3f k = from.cross(to);
    return v * c + k.cross(v) + k * (k.dot(v) / (1.0f + c));
}

// q turned by `turns` steps of 2 pi / rosy about n.
inline Vector3f Turn(const Vector3f& q, const Vector3f& n, int rosy, int turns) {
    const double angle = 2.0 * M_PI * turns / rosy;
    return q * static_cast<float>(std::cos(angle)) + n.cross(q) * static_cast<float>(std::sin(angle));
}

// The turn count k in [0, rosy) for which qb turned k times about nb lies closest to qa. Extrinsic
// compares in space; intrinsic first carries qb into a's tangent plane.
inline int MatchTurns(const Vector3f& qa, const Vector3f& na, const Vector3f& qb, const Vector3f& nb, int rosy,
                      bool extrinsic) {
    const Vector3f q = extrinsic ? qb : Transport(qb, nb, na);
    const Vector3f& n = extrinsic ? nb : na;
    // qa's angle in the plane spanned by q and n x q, measured from q.
    const Vector3f t = n.cross(q);
    const float angle = std::atan2(qa.dot(t), qa.dot(q));
    const double step = 2.0 * M_PI / rosy;
    long k = std::lround(angle / step);
    k %= rosy;
    return static_cast<int>(k < 0 ? k + rosy : k);
}

// qb's symmetric copy closest to qa (in a's tangent plane when intrinsic).
inline Vector3f MatchOrientation(const Vector3f& qa, const Vector3f& na, const Vector3f& qb, const Vector3f& nb,
                                 int rosy, bool extrinsic) {
    const Vector3f q = extrinsic ? qb : Transport(qb, nb, na);
    const Vector3f& n = extrinsic ? nb : na;
    if (rosy == 4) {
        // The common case without trigonometry: the four copies are +-q and +-(n x q).
        const Vector3f t = n.cross(q);
        const float dq = qa.dot(q), dt = qa.dot(t);
        return std::abs(dq) >= std::abs(dt) ? Vector3f(dq >= 0 ? q : Vector3f(-q))
                                            : Vector3f(dt >= 0 ? t : Vector3f(-t));
    }
    if (rosy == 2) {
        return qa.dot(q) >= 0 ? q : Vector3f(-q);
    }
    return Turn(q, n, rosy, MatchTurns(qa, na, qb, nb, rosy, extrinsic));
}

// The lattice of a position field at one vertex: origin o, first axis q and second axis t, both of
// length scale; the second axis is n x q for quads (posy 4) and q turned by 60 degrees for
// triangles (posy 3).
struct Lattice {
    Vector3f o, q, t, n;
    float scale;
    bool triangular;

    Lattice(const Vector3f& origin, const Vector3f& axis, const Vector3f& normal, float spacing, int posy)
        : o(origin), q(axis), n(normal), scale(spacing), triangular(posy == 3) {
        const Vector3f side = normal.cross(axis);
        t = triangular ? Vector3f(0.5f * axis + 0.8660254f * side) : side;
    }

    // Lattice coordinates of point p (not rounded).
    Eigen::Vector2f coordinates(const Vector3f& p) const {
        const Vector3f d = (p - o) / scale;
        if (!triangular) {
            return {d.dot(q), d.dot(t)};
        }
        const float b = d.dot(n.cross(q)) / 0.8660254f;
        return {d.dot(q) - 0.5f * b, b};
    }

    Vector3f point(float a, float b) const { return o + scale * (a * q + b * t); }

    // The 4 lattice points of the cell that holds p's projection.
    std::array<Vector3f, 4> cell(const Vector3f& p, Eigen::Vector2f& corner) const {
        const Eigen::Vector2f c = coordinates(p);
        corner = {std::floor(c.x()), std::floor(c.y())};
        return {point(corner.x(), corner.y()), point(corner.x() + 1, corner.y()), point(corner.x(), corner.y() + 1),
                point(corner.x() + 1, corner.y() + 1)};
    }

    // The lattice point nearest to p.
    Vector3f nearest(const Vector3f& p) const {
        Eigen::Vector2f corner;
        const std::array<Vector3f, 4> points = cell(p, corner);
        int best = 0;
        for (int k = 1; k < 4; ++k) {
            if ((points[k] - p).squaredNorm() < (points[best] - p).squaredNorm()) {
                best = k;
            }
        }
        return points[best];
    }
};

// The point nearest to the middle of two vertices that lies in both of their tangent planes (the
// middle itself when the planes are close to parallel).
inline Vector3f MiddlePoint(const Vector3f& p0, const Vector3f& n0, const Vector3f& p1, const Vector3f& n1) {
    const Vector3f m = 0.5f * (p0 + p1);
    const float c = n0.dot(n1);
    const float det = 1.0f - c * c;
    if (det < 1e-4f) {
        return m;
    }
    const float d0 = -n0.dot(m - p0), d1 = -n1.dot(m - p1);
    const float a = (d0 - c * d1) / det, b = (d1 - c * d0) / det;
    return m + a * n0 + b * n1;
}

// The pair of lattice points of a and b, near the middle of the two vertices, that lie closest
// together: where the two fields agree the pair coincides. Also gives their lattice coordinates.
struct LatticeMatch {
    Vector3f a, b;
    Eigen::Vector2f ia, ib;
};

inline LatticeMatch MatchPositions(const Lattice& la, const Vector3f& va, const Lattice& lb, const Vector3f& vb) {
    const Vector3f middle = MiddlePoint(va, la.n, vb, lb.n);
    Eigen::Vector2f ca, cb;
    const std::array<Vector3f, 4> pa = la.cell(middle, ca), pb = lb.cell(middle, cb);
    int bestA = 0, bestB = 0;
    float best = (pa[0] - pb[0]).squaredNorm();
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const float d = (pa[i] - pb[j]).squaredNorm();
            if (d < best) {
                best = d;
                bestA = i;
                bestB = j;
            }
        }
    }
    const auto offset = [](int k) { return Eigen::Vector2f(static_cast<float>(k & 1), static_cast<float>(k >> 1)); };
    return {pa[bestA], pb[bestB], ca + offset(bestA), cb + offset(bestB)};
}

} // namespace InstantMeshes
