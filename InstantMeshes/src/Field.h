#pragma once

#include <array>
#include <cmath>

#include "InstantMeshes/Common.h"

namespace InstantMeshes {

// The local comparisons the field solvers and the singularity search share: which of a neighbour's
// symmetric orientations matches one's own, and which lattice points of two neighbouring position
// fields stand for the same point.

using Vector3f = Eigen::Vector3f;

// The sweeps call these once per neighbour per vertex: left as calls, their small results travel
// through memory.
#if defined(__GNUC__)
#define INSTANT_MESHES_INLINE inline __attribute__((always_inline))
#else
#define INSTANT_MESHES_INLINE inline
#endif

// The same for a whole kernel: everything it calls is inlined into it, so that the compiler's
// inlining budget does not leave the small vector operations of a large kernel as calls.
#if defined(__GNUC__)
#define INSTANT_MESHES_FLATTEN __attribute__((flatten))
#else
#define INSTANT_MESHES_FLATTEN
#endif

// The whole number nearest to x (ties to even), by the float adder alone: without SSE4.1 std::round
// and std::floor are library calls that cost more than the rest of a lattice lookup. Exact for
// |x| < 2^22, far more cells than a lattice origin ever lies from its vertex.
INSTANT_MESHES_INLINE float RoundToWhole(float x) {
    constexpr float kShift = 12582912.0f; // 1.5 * 2^23: the sum keeps no fraction.
    return (x + kShift) - kShift;
}

// The largest whole number not above x, under the same bound.
INSTANT_MESHES_INLINE float FloorToWhole(float x) {
    const float r = RoundToWhole(x);
    return r > x ? r - 1.0f : r;
}

// Moves v by the smallest rotation that carries unit vector from onto unit vector to.
INSTANT_MESHES_INLINE Vector3f Transport(const Vector3f& v, const Vector3f& from, const Vector3f& to) {
    const float c = from.dot(to);
    if (c <= -1.0f + 1e-6f) {
        return -v;
    }
    const Vector3f k = from.cross(to);
    return v * c + k.cross(v) + k * (k.dot(v) / (1.0f + c));
}

// The turn count k in [0, rosy) of q (turned k times by 2 pi / rosy towards t = n x q) closest to
// qa, without trigonometry for the even symmetries: half of the copies are the negatives of the
// other half, so comparing rosy / 2 axes and a sign suffices.
INSTANT_MESHES_INLINE int NearestTurn(const Vector3f& qa, const Vector3f& q, const Vector3f& t, int rosy) {
    const float dq = qa.dot(q), dt = qa.dot(t);
    switch (rosy) {
    case 1:
        return 0;
    case 2:
        return dq >= 0.0f ? 0 : 1;
    case 4:
        if (std::abs(dq) >= std::abs(dt)) {
            return dq >= 0.0f ? 0 : 2;
        }
        return dt >= 0.0f ? 1 : 3;
    case 6: {
        // Projections on the axes at 0, 60 and 120 degrees.
        const float d[3] = {dq, 0.5f * dq + 0.8660254f * dt, -0.5f * dq + 0.8660254f * dt};
        int best = 0;
        for (int k = 1; k < 3; ++k) {
            if (std::abs(d[k]) > std::abs(d[best])) {
                best = k;
            }
        }
        return d[best] >= 0.0f ? best : best + 3;
    }
    default: {
        const double step = 2.0 * M_PI / rosy;
        long k = std::lround(std::atan2(dt, dq) / step) % rosy;
        return static_cast<int>(k < 0 ? k + rosy : k);
    }
    }
}

// q turned by `turns` steps of 2 pi / rosy towards t = n x q; exact for the even symmetries.
INSTANT_MESHES_INLINE Vector3f TurnTowards(const Vector3f& q, const Vector3f& t, int rosy, int turns) {
    // A half turn of an even symmetry is the negative.
    float sign = 1.0f;
    if (rosy % 2 == 0 && 2 * turns >= rosy) {
        turns -= rosy / 2;
        sign = -1.0f;
    }
    if (turns == 0) {
        return sign * q;
    }
    if (rosy == 4) {
        return sign * t;
    }
    if (rosy == 6) {
        return sign * ((turns == 1 ? 0.5f : -0.5f) * q + 0.8660254f * t);
    }
    const double angle = 2.0 * M_PI * turns / rosy;
    return sign * (q * static_cast<float>(std::cos(angle)) + t * static_cast<float>(std::sin(angle)));
}

// q turned by `turns` steps of 2 pi / rosy about n.
INSTANT_MESHES_INLINE Vector3f Turn(const Vector3f& q, const Vector3f& n, int rosy, int turns) {
    return TurnTowards(q, n.cross(q), rosy, turns);
}

// The turn count k in [0, rosy) for which qb turned k times about nb lies closest to qa. Extrinsic
// compares in space; intrinsic first carries qb into a's tangent plane.
INSTANT_MESHES_INLINE int MatchTurns(const Vector3f& qa, const Vector3f& na, const Vector3f& qb, const Vector3f& nb,
                                     int rosy, bool extrinsic) {
    const Vector3f q = extrinsic ? qb : Transport(qb, nb, na);
    return NearestTurn(qa, q, (extrinsic ? nb : na).cross(q), rosy);
}

// qb's symmetric copy closest to qa (in a's tangent plane when intrinsic).
INSTANT_MESHES_INLINE Vector3f MatchOrientation(const Vector3f& qa, const Vector3f& na, const Vector3f& qb,
                                                const Vector3f& nb, int rosy, bool extrinsic) {
    const Vector3f q = extrinsic ? qb : Transport(qb, nb, na);
    const Vector3f t = (extrinsic ? nb : na).cross(q);
    return TurnTowards(q, t, rosy, NearestTurn(qa, q, t, rosy));
}

// The lattice of a position field at one vertex: origin o, first axis q and second axis t, both of
// length scale; the second axis is n x q for quads (posy 4) and q turned by 60 degrees for
// triangles (posy 3).
struct Lattice {
    Vector3f o, q, t, n;
    float scale, inverse;
    bool triangular;

    Lattice(const Vector3f& origin, const Vector3f& axis, const Vector3f& normal, float spacing, int posy)
        : Lattice(origin, axis, SecondAxis(axis, normal, posy), normal, spacing, posy) {}

    Lattice(const Vector3f& origin, const Vector3f& axis, const Vector3f& second, const Vector3f& normal, float spacing,
            int posy)
        : o(origin), q(axis), t(second), n(normal), scale(spacing), inverse(1.0f / spacing), triangular(posy == 3) {}

    static Vector3f SecondAxis(const Vector3f& axis, const Vector3f& normal, int posy) {
        const Vector3f side = normal.cross(axis);
        return posy == 3 ? Vector3f(0.5f * axis + 0.8660254f * side) : side;
    }

    // Lattice coordinates of point p (not rounded). On the triangular lattice the second
    // coordinate is the share along n x q, (t - q / 2) / sin 60, over sin 60.
    INSTANT_MESHES_INLINE Eigen::Vector2f coordinates(const Vector3f& p) const {
        const Vector3f d = (p - o) * inverse;
        if (!triangular) {
            return {d.dot(q), d.dot(t)};
        }
        const float b = d.dot(t - 0.5f * q) * (1.0f / 0.75f);
        return {d.dot(q) - 0.5f * b, b};
    }

    INSTANT_MESHES_INLINE Vector3f point(float a, float b) const { return o + scale * (a * q + b * t); }
    INSTANT_MESHES_INLINE Vector3f point(const Eigen::Vector2f& c) const { return point(c.x(), c.y()); }

    // The lattice points around p's projection that can lie nearest to it or to a point of another
    // lattice near p: the 4 corners of its square, or the 3 corners of its triangle (each rhombus
    // of the triangular lattice is cut along its short diagonal, from (1, 0) to (0, 1)).
    struct Cell {
        Eigen::Vector2f corner[4];
        Vector3f point[4];
        int size;
    };

    INSTANT_MESHES_INLINE Cell cell(const Vector3f& p) const {
        const Eigen::Vector2f c = coordinates(p);
        const Eigen::Vector2f base(FloorToWhole(c.x()), FloorToWhole(c.y()));
        const Vector3f origin = point(base);
        const Vector3f sq = scale * q, st = scale * t;
        Cell result;
        const bool upper = triangular && (c.x() - base.x()) + (c.y() - base.y()) >= 1.0f;
        const int first = upper ? 1 : 0;
        result.size = triangular ? 3 : 4;
        for (int k = 0; k < result.size; ++k) {
            const int a = (first + k) & 1, b = (first + k) >> 1;
            result.corner[k] = base + Eigen::Vector2f(static_cast<float>(a), static_cast<float>(b));
            result.point[k] = origin + (a ? sq : Vector3f::Zero()) + (b ? st : Vector3f::Zero());
        }
        return result;
    }

    // The lattice point nearest to p. The triangular lattice is the plane x + y + z = 0 of the
    // integer grid, with q at (1, -1, 0) and t at (1, 0, -1): rounding each coordinate and then
    // mending the one that moved most, so that they add up to zero again, gives its nearest point.
    INSTANT_MESHES_INLINE Vector3f nearest(const Vector3f& p) const {
        const Eigen::Vector2f c = coordinates(p);
        if (!triangular) {
            return point(RoundToWhole(c.x()), RoundToWhole(c.y()));
        }
        const float x = c.x() + c.y(), y = -c.x(), z = -c.y();
        float rx = RoundToWhole(x), ry = RoundToWhole(y), rz = RoundToWhole(z);
        const float dx = std::abs(rx - x), dy = std::abs(ry - y), dz = std::abs(rz - z);
        if (dx > dy && dx > dz) {
            rx = -ry - rz;
        } else if (dy > dz) {
            ry = -rx - rz;
        } else {
            rz = -rx - ry;
        }
        return point(-ry, -rz);
    }
};

// The point nearest to the middle of two vertices that lies in both of their tangent planes (the
// middle itself when the planes are close to parallel).
INSTANT_MESHES_INLINE Vector3f MiddlePoint(const Vector3f& p0, const Vector3f& n0, const Vector3f& p1,
                                           const Vector3f& n1) {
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

// The pair of lattice points of a and b, around the point between the two vertices, that lie
// closest together: where the two fields agree the pair coincides. Also gives their lattice
// coordinates.
struct LatticeMatch {
    Vector3f a, b;
    Eigen::Vector2f ia, ib;
};

INSTANT_MESHES_INLINE LatticeMatch MatchPositions(const Lattice& la, const Vector3f& va, const Lattice& lb,
                                                  const Vector3f& vb) {
    const Vector3f middle = MiddlePoint(va, la.n, vb, lb.n);
    const Lattice::Cell ca = la.cell(middle), cb = lb.cell(middle);
    int bestA = 0, bestB = 0;
    float best = (ca.point[0] - cb.point[0]).squaredNorm();
    for (int i = 0; i < ca.size; ++i) {
        for (int j = 0; j < cb.size; ++j) {
            const float d = (ca.point[i] - cb.point[j]).squaredNorm();
            if (d < best) {
                best = d;
                bestA = i;
                bestB = j;
            }
        }
    }
    return {ca.point[bestA], cb.point[bestB], ca.corner[bestA], cb.corner[bestB]};
}

// The match the smoothing sweeps use, once per neighbour of every vertex: a's lattice point nearest
// the point between the vertices, and b's lattice point nearest that one. Where the fields nearly
// agree it is the pair MatchPositions finds, at the price of rounding twice instead of comparing
// every corner of both cells.
struct LatticePair {
    Vector3f a, b;
};

INSTANT_MESHES_INLINE LatticePair RoundPositions(const Lattice& la, const Vector3f& va, const Lattice& lb,
                                                 const Vector3f& vb) {
    const Vector3f a = la.nearest(MiddlePoint(va, la.n, vb, lb.n));
    return {a, lb.nearest(a)};
}

} // namespace InstantMeshes
