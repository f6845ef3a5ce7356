#pragma once

#include <array>
#include <cmath>

// Small double-precision helpers over the float triples of the plain mesh record.
namespace Kor::Geometry::VectorMath {

using Double3 = std::array<double, 3>;

inline Double3 ToDouble(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }

inline std::array<float, 3> ToFloat(const Double3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

inline Double3 Subtract(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
}

inline Double3 Cross(const Double3& a, const Double3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double SquaredNorm(const Double3& v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// (b - a) x (c - a): twice the area vector of the triangle a, b, c.
inline Double3 TriangleCross(const std::array<float, 3>& a, const std::array<float, 3>& b,
                             const std::array<float, 3>& c) {
    return Cross(Subtract(b, a), Subtract(c, a));
}

// v / |v| as floats, or zero when v has no length.
inline std::array<float, 3> NormalizedOrZero(const Double3& v) {
    const double squared = SquaredNorm(v);
    if (!(squared > 0)) {
        return {0.0f, 0.0f, 0.0f};
    }
    const double length = std::sqrt(squared);
    return ToFloat({v[0] / length, v[1] / length, v[2] / length});
}

} // namespace Kor::Geometry::VectorMath
