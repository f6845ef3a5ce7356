/*
 * Packs six axis-aligned orthographic views of a bounding box into a square power-of-two atlas.
 * The constructor sizes the views in texels, picks the atlas size, lowers the scale if the limit
 * demands it, and only then derives margins, projections and ports from the final scale. Each View
 * turns its share of that into a port and the matrices for rendering into it.
 */
#include "Kor/Atlas/Canonical.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"

namespace Kor::Atlas {

// A half turn about x: (1, 2, 3) becomes (1, -2, -3).
const RigidTransform viewTransform(cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1), cv::Vec3d(0, 0, 0));

namespace {

cv::Matx44d ToMatrix(const cv::Matx33d& r, const cv::Vec3d& t) {
    return cv::Matx44d(r(0, 0), r(0, 1), r(0, 2), t[0],
                       r(1, 0), r(1, 1), r(1, 2), t[1],
                       r(2, 0), r(2, 1), r(2, 2), t[2],
                       0, 0, 0, 1);
}

// Sizes are non-negative, so truncation after adding a half rounds to the nearest texel.
int Texels(double value) { return static_cast<int>(value + 0.5); }

// Copies the highest set bit into all lower ones: 36 (100100) becomes 63 (111111), and 0 stays 0.
std::uint32_t Smear(std::uint32_t value) {
    value |= value >> 1;
    value |= value >> 2;
    value |= value >> 4;
    value |= value >> 8;
    value |= value >> 16;
    return value;
}

// 5000 smears to 8191, and 8191 - 4095 leaves 4096.
std::uint32_t PowerOfTwoNotAbove(std::uint32_t value) {
    const std::uint32_t smeared = Smear(value);
    return smeared - (smeared >> 1);
}

// Subtracting 1 first keeps exact powers: 1024 stays 1024, while 1000 also gives 1024.
std::uint32_t PowerOfTwoNotBelow(std::uint32_t value) { return Smear(value - 1) + 1; }

} // namespace

// Objects in one source file are initialized in the order of their definitions, so this must stay
// below viewTransform.
const cv::Matx44d Canonical::View::view = ToMatrix(viewTransform.rotation, viewTransform.translation);

// The translation -(R * centre) makes the model view R * (p - centre), which puts the centre of
// the box at the origin.
Canonical::View::View(const cv::Rect& port, const cv::Matx33d& rotation, const cv::Vec3d& centre,
                      const cv::Vec3d& scale)
    : port(port), modelView(ToMatrix(rotation, -(rotation * centre))) {
    // Rotating the scales moves each one to the axis its world axis lands on; abs drops the signs.
    // This holds for quarter turns only: 90 degrees about y puts the z scale on the horizontal
    // axis.
    const cv::Vec3d u = rotation * scale;
    const cv::Vec3d t = viewTransform.rotation * u + viewTransform.translation;
    projection = cv::Matx44d::zeros();
    projection(0, 0) = std::abs(t[0]);
    projection(1, 1) = std::abs(t[1]);
    // The scene lies towards negative z in GL's eye frame, so the minus makes depth grow with
    // distance.
    projection(2, 2) = -std::abs(t[2]);
    projection(3, 3) = 1.0;
}

Canonical::Canonical(const std::pair<std::array<float, 3>, std::array<float, 3>>& bounds, double wantedScale,
                     int maximumSize, int margin)
    : scale(wantedScale), margin(margin) {
    // A negative maximum would become a huge unsigned number in the cast below and lift the limit.
    if (maximumSize < 1) {
        KOR_THROW("Cannot lay out the texture atlas.  The maximum atlas size must be at least 1.");
    }
    const double x0 = bounds.first[0], y0 = bounds.first[1], z0 = bounds.first[2];
    const double x1 = bounds.second[0], y1 = bounds.second[1], z1 = bounds.second[2];
    const double dx = x1 - x0, dy = y1 - y0, dz = z1 - z0;
    const cv::Vec3d centre((x0 + x1) * 0.5, (y0 + y1) * 0.5, (z0 + z1) * 0.5);

    const int w = Texels(scale * dx), h = Texels(scale * dy), d = Texels(scale * dz);
    // Two columns and three rows, each view with a margin on both sides. A 10 x 20 x 5 box at
    // scale 8 and margin 8 needs 192 by 408 texels, so n is 512 if the maximum allows.
    const int requiredWidth = 2 * (std::max(w, d) + 2 * margin);
    const int requiredHeight = d + 2 * h + 6 * margin;
    const int required = std::max(requiredWidth, requiredHeight);
    const int n = static_cast<int>(std::min(PowerOfTwoNotAbove(static_cast<std::uint32_t>(maximumSize)),
                                            PowerOfTwoNotBelow(static_cast<std::uint32_t>(required))));
    // Only the maximum size can cause this. With a maximum of 300, n is 256 and the box above gets
    // the scale (256 - 48) / 45, about 4.62.
    if (n < required) {
        if (requiredHeight > requiredWidth) {
            scale = static_cast<double>(n - 6 * margin) / (2 * dy + dz);
        } else {
            scale = static_cast<double>(n - 4 * margin) / (2 * std::max(dx, dz));
        }
    }
    size = cv::Size(n, n);

    // Both margins in world units, taken from the final scale so that they keep their width in
    // texels. With a positive margin they also keep the divisors below above zero for a flat box.
    const double pw = 2 * margin / scale;
    const cv::Vec3d k(2 / (dx + pw), 2 / (dy + pw), 2 / (dz + pw));
    const int half = n / 2;
    const int wX = std::min(Texels(scale * (dx + pw)), half);
    const int hY = Texels(scale * (dy + pw));
    // Rounding may make the three rows add up to more than n; the middle limit keeps the lowest
    // row from starting below 0. As dZ is also a column width in that row, it may not exceed half.
    const int dZ = std::min({Texels(scale * (dz + pw)), n - 2 * hY, half});

    // Ports count upward from the bottom, so n - hY is the top row. For the 512 atlas above the
    // rows start at 336, 280 and 104.
    views.emplace_back(cv::Rect(0, n - hY, wX, hY), cv::Matx33d::eye(), centre, k);
    views.emplace_back(cv::Rect(wX, n - hY, wX, hY), RotateAxisY(180), centre, k);
    views.emplace_back(cv::Rect(0, n - hY - dZ, wX, dZ), RotateAxisX(90), centre, k);
    views.emplace_back(cv::Rect(wX, n - hY - dZ, wX, dZ), RotateAxisX(-90), centre, k);
    // A quarter turn about y shows the box's depth horizontally, hence the width dZ.
    views.emplace_back(cv::Rect(0, n - 2 * hY - dZ, dZ, hY), RotateAxisY(-90), centre, k);
    views.emplace_back(cv::Rect(dZ, n - 2 * hY - dZ, dZ, hY), RotateAxisY(90), centre, k);
}

} // namespace Kor::Atlas
