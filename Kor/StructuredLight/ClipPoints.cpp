/*
 * Decides which points survive clipping against a cube, cylinder or sphere placed anywhere in
 * space. PointClippingTransform builds the matrix that maps the volume to its unit form around the
 * origin, so that each test reduces to a comparison with 1 in homogeneous coordinates. ClipPoints
 * applies one region to a whole list in parallel and only ever clears flags in a list of matching
 * size, so that successive calls combine; KeptByAll tests a single point against several regions.
 */
#include "Kor/StructuredLight/ClipPoints.h"

#include <algorithm>
#include <cstdint>

#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"

namespace Kor::StructuredLight {

namespace {

// A homogeneous w of 0 comes from a degenerate region (the all-zero matrix) and stands for an
// empty volume: nothing is inside it. The squared tests alone would call every point inside.
bool InsideCube(float x, float y, float z, float w) {
    // Squaring compares |x / w| with 1 without a division and for either sign of w: x = 3 and w =
    // -4 give 9 <= 16, inside. Points on the surface count as inside.
    const float w2 = w * w;
    return w != 0.0f && x * x <= w2 && y * y <= w2 && z * z <= w2;
}

// The axis is z: radius 1 around it, and z from -1 to 1.
bool InsideCylinder(float x, float y, float z, float w) {
    const float w2 = w * w;
    return w != 0.0f && x * x + y * y <= w2 && z * z <= w2;
}

// For example (1, 2, 2) with w = 3 gives 9 <= 9, on the surface and so inside.
bool InsideSphere(float x, float y, float z, float w) {
    return w != 0.0f && x * x + y * y + z * z <= w * w;
}

bool Inside(ClipType type, float x, float y, float z, float w) {
    switch (type) {
    case ClipType::OutsideCube:
    case ClipType::InsideCube:
        return InsideCube(x, y, z, w);
    case ClipType::OutsideCylinder:
    case ClipType::InsideCylinder:
        return InsideCylinder(x, y, z, w);
    // Takes the sphere types, but would take an unknown value as well, which is why callers run
    // CheckType first.
    default:
        return InsideSphere(x, y, z, w);
    }
}

// Relies on the order of the enum: the types from InsideCube on remove what is inside, those
// before it what is outside.
bool RemovesInside(ClipType type) {
    return static_cast<std::uint32_t>(type) >= static_cast<std::uint32_t>(ClipType::InsideCube);
}

// A point goes when its side is the side the type removes. For an empty volume nothing is inside,
// so the Outside types remove every point and the Inside types none.
bool Removes(ClipType type, const cv::Vec4f& q) {
    return Inside(type, q[0], q[1], q[2], q[3]) == RemovesInside(type);
}

void CheckType(ClipType type) {
    if (!IsKnownClipType(type)) {
        KOR_THROW("Unhandled point clipping type.");
    }
}

// A point in the coordinates of the unit volume, summed in this order wherever a point is tested.
cv::Vec4f ToVolume(const cv::Matx44f& m, const cv::Vec3f& p) {
    // The point has an implied w of 1, so the last column is added as it stands.
    const auto row = [&](int r) { return ((m(r, 0) * p[0] + m(r, 1) * p[1]) + m(r, 2) * p[2]) + m(r, 3); };
    return {row(0), row(1), row(2), row(3)};
}

template <typename Point, typename Coordinates>
void Clip(std::vector<bool>& keep, const std::vector<Point>& points, const cv::Matx44f& m, ClipType type,
          Coordinates coordinates) {
    // A list of another size, such as an empty one, starts over with every point kept; one of the
    // right size keeps the flags of earlier calls.
    if (keep.size() != points.size()) {
        keep.assign(points.size(), true);
    }
    CheckType(type);
    // The flags are packed into words of at most 512 bits; bands of whole blocks of 512 flags
    // never write into each other's words.
    constexpr std::uint64_t word = 512;
    const std::uint64_t count = points.size();
    // Rounds up to whole blocks: 1300 points make 3, and the last one stops at the count, covering
    // 1024 to 1299. No points make no blocks.
    ParallelBands((count + word - 1) / word, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin * word; i < std::min(end * word, count); ++i) {
            // A removed point is never tested again and cannot come back.
            if (!keep[i]) {
                continue;
            }
            if (Removes(type, coordinates(m, points[i]))) {
                keep[i] = false;
            }
        }
    });
}

} // namespace

// Stops at the first region that removes the point, so the types of later regions go unchecked.
// Without regions the point is kept.
bool KeptByAll(const cv::Vec3f& point, const std::vector<PointClippingParameters>& regions) {
    for (const PointClippingParameters& region : regions) {
        CheckType(region.type);
        if (Removes(region.type, ToVolume(region.transform, point))) {
            return false;
        }
    }
    return true;
}

// The unsigned cast turns a negative value into a large one, so a single comparison refuses both
// ends.
bool IsKnownClipType(ClipType type) {
    return static_cast<std::uint32_t>(type) <= static_cast<std::uint32_t>(ClipType::InsideSphere);
}

// With the identity this keeps the points whose coordinates all lie in [-1, 1].
PointClippingParameters::PointClippingParameters() : type(ClipType::OutsideCube), transform(cv::Matx44f::eye()) {}

PointClippingParameters::PointClippingParameters(ClipType type, const cv::Matx44d& transform)
    : type(type), transform(transform) {}

PointClippingParameters::PointClippingParameters(ClipType type, double minX, double maxX, double minY, double maxY,
                                                 double minZ, double maxZ, const Kor::RigidTransform& frame)
    : type(type), transform(PointClippingTransform(minX, maxX, minY, maxY, minZ, maxZ, frame)) {}

// Scaling the columns of the rotation by the half extents maps the unit volume to the world; the
// inverse takes points back. With no rotation, hx = 2 and t[0] = 10, x = 12 becomes (12 - 10) / 2
// = 1, on the face.
cv::Matx44d PointClippingTransform(double hx, double hy, double hz, const cv::Matx33d& r, const cv::Vec3d& t) {
    const cv::Matx44d volumeToWorld(r(0, 0) * hx, r(0, 1) * hy, r(0, 2) * hz, t[0],
                                    r(1, 0) * hx, r(1, 1) * hy, r(1, 2) * hz, t[1],
                                    r(2, 0) * hx, r(2, 1) * hy, r(2, 2) * hz, t[2],
                                    0, 0, 0, 1);
    cv::Matx44d inverse;
    // A half extent of 0 makes the matrix singular. The zero matrix returned then gives every
    // point a w of 0, which the tests read as an empty volume.
    if (!cv::solve(volumeToWorld, cv::Matx44d::eye(), inverse, cv::DECOMP_LU)) {
        return cv::Matx44d::zeros();
    }
    return inverse;
}

// The limits are measured in the frame, so the centre is rotated and translated with it: 0 to 4
// gives half extent 2 and centre 2. Swapped limits only flip the sign of a half extent, which
// mirrors the volume onto itself.
cv::Matx44d PointClippingTransform(double minX, double maxX, double minY, double maxY, double minZ, double maxZ,
                                   const cv::Matx33d& rotation, const cv::Vec3d& translation) {
    const cv::Vec3d centre((minX + maxX) / 2, (minY + maxY) / 2, (minZ + maxZ) / 2);
    return PointClippingTransform((maxX - minX) / 2, (maxY - minY) / 2, (maxZ - minZ) / 2, rotation,
                                  rotation * centre + translation);
}

cv::Matx44d PointClippingTransform(double minX, double maxX, double minY, double maxY, double minZ, double maxZ,
                                   const Kor::RigidTransform& frame) {
    return PointClippingTransform(minX, maxX, minY, maxY, minZ, maxZ, frame.rotation, frame.translation);
}

void ClipPoints(std::vector<bool>& keep, const std::vector<cv::Vec3f>& points, const cv::Matx44f& transform,
                ClipType type) {
    Clip(keep, points, transform, type, ToVolume);
}

void ClipPoints(std::vector<bool>& keep, const std::vector<cv::Vec4f>& points, const cv::Matx44f& transform,
                ClipType type) {
    // Here the point brings its own w, which scales the last column: (2, 0, 0, 2) is tested like
    // (1, 0, 0), since the tests depend only on ratios to the resulting w.
    Clip(keep, points, transform, type, [](const cv::Matx44f& m, const cv::Vec4f& p) {
        const auto row = [&](int r) {
            return ((m(r, 0) * p[0] + m(r, 1) * p[1]) + m(r, 2) * p[2]) + m(r, 3) * p[3];
        };
        return cv::Vec4f(row(0), row(1), row(2), row(3));
    });
}

} // namespace Kor::StructuredLight
