/*
 * Checks the distance measurement, which gives every source point a distance to its nearest target
 * sample: along that sample's normal while the squared gap stays within a limit, straight to the
 * sample beyond it. Small hand-built inputs fix the refusals, the sample count and the behaviour
 * exactly at the limit. Seeded random clouds then compare the point-set overload, split into
 * different numbers of bands, with a plain exhaustive search. The last test goes through the mesh
 * overload, where the target is sampled first, and compares the result with offsets known from the
 * geometry of a sphere.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Measure/Distance.h"
#include "SphereSurface.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::AnyMesh;
using Kor::Measure::Distances;
using Kor::Measure::Point3;
using Points = std::vector<Point3>;
using Kor::Testing::ThrownMessage;

// Carries no normals, so it serves unchanged as the refused target, and other cases add just what
// they need to it.
AnyMesh OneTriangle() {
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.triangles = {{0, 1, 2}};
    return mesh;
}

// The meshes are held as functions, so each call builds a fresh one and the source can be asked
// again for its point count after the measurement.
struct RefusalCase {
    std::string name;
    std::function<AnyMesh()> source;
    std::function<AnyMesh()> target;
    std::string message;  // empty: the call succeeds
};

// The order of the checks matters as well as their wording: an empty source succeeds even with a
// target that would be refused for a single point, and a target without vertices is reported as
// such although it has no triangles either.
TEST(Distances, TheMeshChecksRefuseTargetsThatCannotBeSampledWithNormals) {
    const auto point = [] {
        AnyMesh mesh;
        mesh.positions = {{0.2f, 0.2f, 1}};
        return mesh;
    };
    const auto withFaceNormals = [] {
        AnyMesh mesh = OneTriangle();
        mesh.faceNormals = {{0, 0, 1}};
        return mesh;
    };
    const std::vector<RefusalCase> cases = {
        {"empty source, empty target", [] { return AnyMesh(); }, [] { return AnyMesh(); }, ""},
        {"empty source, target without normals", [] { return AnyMesh(); }, OneTriangle, ""},
        {"target without vertices", point, [] { return AnyMesh(); },
         "Cannot compute point distances.  The target mesh has no vertices."},
        {"target of quads only", point,
         [] {
             // The face normal is there so that the lack of triangles is the sole reason left for
             // the refusal.
             AnyMesh mesh;
             mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
             mesh.quads = {{0, 1, 2, 3}};
             mesh.faceNormals = {{0, 0, 1}};
             return mesh;
         },
         "Cannot compute point distances.  The target mesh has no triangles."},
        {"target without normals", point, OneTriangle,
         "Cannot compute point distances.  The target mesh has no normals."},
        {"target with face normals only", point, withFaceNormals, ""},
        {"target with a quad and normals", point,
         [] {
             // The triangle stays beside the quad and all four vertices get a normal, so this mesh
             // passes the vertex, triangle and normal checks and is refused by the sampling
             // itself.
             AnyMesh mesh = OneTriangle();
             mesh.positions.push_back({1, 1, 0});
             mesh.quads = {{0, 1, 3, 2}};
             mesh.normals.assign(4, {0, 0, 1});
             return mesh;
         },
         "Sampling on a quad mesh is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> result;
        const std::string thrown = ThrownMessage([&] { result = Distances(c.source(), c.target(), 100.0, 1000000); });
        if (c.message.empty()) {
            EXPECT_EQ(thrown, "no exception");
            EXPECT_EQ(result.size(), c.source().positions.size());
        } else {
            EXPECT_EQ(thrown, c.message);
        }
    }
    // One normal for two targets counts as having none: each target needs its own normal.
    EXPECT_EQ(ThrownMessage([] { Distances(Points{{0, 0, 0}}, Points{{0, 0, 0}, {1, 0, 0}}, Points{{0, 0, 1}}, 1.0f); }),
              "Cannot compute point distances.  There are no target normals.");
    EXPECT_EQ(ThrownMessage([] { Distances(Points{{0, 0, 0}}, Points{}, Points{}, 1.0f); }),
              "Cannot compute point distances.  There are no target points.");
    // As with meshes, no source points means an empty result before the targets are looked at.
    EXPECT_TRUE(Distances(Points{}, Points{}, Points{}, 1.0f).empty());
}

// The expected count is the larger of the vertex count and area times density, cut down to a whole
// number, and then at most the cap. For example, 12.5 x 100 = 1250 exceeds 1000 vertices and is
// taken. A NaN area falls back to the vertex count.
TEST(Distances, TheSampleCountFollowsTheAreaOnlyAboveTheVertexCount) {
    struct Case {
        std::uint64_t vertices;
        double area;
        double density;
        std::uint64_t cap;
        std::uint64_t samples;
    };
    const std::vector<Case> cases = {
        {10, 0.05, 100, 1000000, 10},       // area-based 5: the vertex count stands
        {1000, 20000, 100, 1000000, 1000000},  // area-based 2e6: capped
        {1000, 50, 100, 100, 100},          // area-based 5000: the cap goes below the vertex count
        {1000, 10.009, 100, 1000000, 1000},  // area-based 1000.9 truncates to the vertex count
        {1000, 12.5, 100, 1000000, 1250},
        {1000, std::numeric_limits<double>::quiet_NaN(), 100, 1000000, 1000},
        {1000, 1e300, 100, 5000, 5000},     // beyond 64 bits: the cap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.vertices) + " vertices, area " + std::to_string(c.area));
        EXPECT_EQ(Kor::Measure::DistanceSampleCount(c.vertices, c.area, c.density, c.cap), c.samples);
    }
}

// The limit is a squared distance: (3, 0, 4) lies 9 + 16 = 25 from the origin sample, so a limit
// of 25 still gives the plane distance 4, while the next smaller float gives the straight distance
// 5. These small whole numbers are exact in float, which allows comparison without a tolerance.
TEST(Distances, TheLimitSeparatesPointToPlaneFromPointToPoint) {
    // The sample at the origin faces +z; the point lies 5 from it and 4 above its plane.
    const std::vector<Point3> samples = {{0, 0, 0}, {100, 0, 0}};
    const std::vector<Point3> normals = {{0, 0, 1}, {0, 0, 1}};
    struct Case {
        std::string name;
        Point3 point;
        float limit;
        float distance;
    };
    const std::vector<Case> cases = {
        {"on a sample", {100, 0, 0}, 1.0f, 0.0f},
        {"limit exactly reached", {3, 0, 4}, 25.0f, 4.0f},
        {"just above the limit", {3, 0, 4}, std::nextafter(25.0f, 0.0f), 5.0f},
        {"below the plane counts the same", {3, 0, -4}, 25.0f, 4.0f},
        {"in the plane", {0, 3, 0}, 100.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Distances(Points{c.point}, samples, normals, c.limit);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0], c.distance);
    }
    // A point that has no nearest sample is not reported as lying on the surface.
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(Distances(Points{{nan, 0, 0}}, samples, normals, 1.0f)[0]));
}

// The distance each point has by the rule, found by looking at every sample.
std::vector<float> BruteForce(const std::vector<Point3>& points, const std::vector<Point3>& samples,
                              const std::vector<Point3>& normals, float limit) {
    // Needs at least one sample and a normal for each. On equal distances the first sample wins. A
    // NaN or infinite point is never closer than the starting value, so it ends with a finite
    // number that means nothing, and callers must not compare it.
    std::vector<float> result;
    for (const auto& p : points) {
        float best = std::numeric_limits<float>::max();
        std::size_t nearest = 0;
        for (std::size_t j = 0; j < samples.size(); ++j) {
            const float dx = p[0] - samples[j][0], dy = p[1] - samples[j][1], dz = p[2] - samples[j][2];
            const float squared = dx * dx + dy * dy + dz * dz;
            if (squared < best) {
                best = squared;
                nearest = j;
            }
        }
        const auto& s = samples[nearest];
        const auto& n = normals[nearest];
        // The normal is used as given, without scaling to unit length, so a measurement compared
        // with this one must do the same.
        result.push_back(best > limit ? std::sqrt(best)
                                      : std::fabs((p[0] - s[0]) * n[0] + (p[1] - s[1]) * n[1] + (p[2] - s[2]) * n[2]));
    }
    return result;
}

// Equality is exact, so a split into bands may not change even the rounding of a value.
TEST(Distances, EveryBandSplitGivesTheSameValuesForEveryPoint) {
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const auto randomPoints = [&](std::size_t count) {
        std::vector<Point3> points(count);
        for (auto& p : points) {
            p = {uniform(engine), uniform(engine), uniform(engine)};
        }
        return points;
    };
    const auto samples = randomPoints(300);
    const auto normals = randomPoints(300);
    // Squared, so the plane rule reaches 0.1 far; in a cube of side 2 with 300 samples both rules
    // can occur.
    const float limit = 0.01f;
    // The small counts include fewer points than bands, and 101 leaves a remainder for every band
    // count above one.
    for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 7u, 101u}) {
        const auto points = randomPoints(count);
        const auto expected = BruteForce(points, samples, normals, limit);
        for (const unsigned bands : {1u, 2u, 3u, 4u, 8u}) {
            SCOPED_TRACE(std::to_string(count) + " points in " + std::to_string(bands) + " bands");
            EXPECT_EQ(Distances(points, samples, normals, limit, bands), expected);
        }
    }
}

// The points are measured in an order of their own; each value must still land on its point,
// also around points that have no nearest sample and targets given in any order.
TEST(Distances, ValuesStayWithTheirPointsWhateverTheirPlaceInSpace) {
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> uniform(-50.0f, 50.0f);
    std::vector<Point3> samples(2000);
    std::vector<Point3> normals(2000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The samples form a thin layer, z within 0.5 of zero, while the points fill the whole
        // height, so many lie far from any sample.
        samples[i] = {uniform(engine), uniform(engine), 0.01f * uniform(engine)};
        normals[i] = {0, 0, 1};
    }
    std::vector<Point3> points(1000);
    for (auto& p : points) {
        p = {uniform(engine), uniform(engine), uniform(engine)};
    }
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto infinity = std::numeric_limits<float>::infinity();
    // The first and last points are included, with others between them, so a value shifted by one
    // place at either end would show.
    const std::vector<std::size_t> unmeasurable = {0, 17, 500, 999};
    points[0] = {nan, 0, 0};
    points[17] = {0, infinity, 0};
    points[500] = {0, 0, -infinity};
    points[999] = {nan, nan, nan};
    // The entries of the unmeasurable points are meaningless here; the loop below expects NaN for
    // them instead.
    auto expected = BruteForce(points, samples, normals, 4.0f);
    for (const unsigned bands : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(bands) + " bands");
        const auto measured = Distances(points, samples, normals, 4.0f, bands);
        ASSERT_EQ(measured.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (std::find(unmeasurable.begin(), unmeasurable.end(), i) != unmeasurable.end()) {
                EXPECT_TRUE(std::isnan(measured[i])) << i;
            } else {
                EXPECT_EQ(measured[i], expected[i]) << i;
            }
        }
    }
}

// Source points at a known radial offset from a sphere of 75 mm radius: the distance to the
// sphere is the offset's size, whatever the shape of the offset.
TEST(Distances, OffsetsFromACurvedSurfaceAreMeasuredWithinTwoPercent) {
    // The area is about 70,700 square mm, so a density of 100 asks for some 7 million samples and
    // the cap of a million applies. That leaves them roughly 0.27 mm apart, more than the 0.1 mm
    // offset, so the accuracy depends on measuring to the plane.
    const double radius = 75.0;
    const AnyMesh target = Kor::Testing::SphereSurface(500, 1000, radius);
    struct Case {
        std::string name;
        double amount;
        std::function<double(double x, double y, double z)> offset;  // of a unit direction
    };
    const auto bump = [](double amount, double x, double y, double z) {
        // (0.6, 0, 0.8) is the unit direction of the bump's centre. Rounding can push the dot
        // product just past 1, where acos would return NaN, hence the clamp.
        const double angle = std::acos(std::clamp(x * 0.6 + y * 0.0 + z * 0.8, -1.0, 1.0));
        // A width of 0.2 radians is 15 mm on this sphere.
        return amount * std::exp(-angle * angle / (2 * 0.2 * 0.2));
    };
    const std::vector<Case> cases = {
        {"constant 0.1 mm", 0.1, [](double, double, double) { return 0.1; }},
        {"0.5 mm bump", 0.5, [&](double x, double y, double z) { return bump(0.5, x, y, z); }},
        {"0.3 mm dent", 0.3, [&](double x, double y, double z) { return -bump(0.3, x, y, z); }},
    };
    std::mt19937 engine(11);
    std::normal_distribution<double> normal;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnyMesh source;
        std::vector<double> expected;
        for (int i = 0; i < 20000; ++i) {
            // Three independent normal values, scaled to unit length, give directions spread
            // evenly over the sphere.
            double x = normal(engine), y = normal(engine), z = normal(engine);
            const double length = std::sqrt(x * x + y * y + z * z);
            x /= length, y /= length, z /= length;
            // Points of the bump's flank, where the size is tiny, would only measure the noise.
            const double offset = c.offset(x, y, z);
            // For the bump and the dent this keeps directions within about 0.36 radians of the
            // centre, some 640 of the 20,000; the constant offset keeps them all.
            if (std::fabs(offset) < 0.2 * c.amount) {
                continue;
            }
            // Moving along the radius leaves the nearest point of the sphere in the same
            // direction, so the true distance is exactly the offset's size.
            const double r = radius + offset;
            source.positions.push_back({static_cast<float>(r * x), static_cast<float>(r * y), static_cast<float>(r * z)});
            expected.push_back(std::fabs(offset));
        }
        ASSERT_GT(expected.size(), 500u);
        const auto measured = Distances(source, target, 100.0, 1000000);
        ASSERT_EQ(measured.size(), expected.size());
        std::vector<double> errors;
        for (std::size_t i = 0; i < measured.size(); ++i) {
            errors.push_back(std::fabs(measured[i] - expected[i]));
        }
        // Puts the 95th percentile in its place without a full sort: of 20,000 errors, index
        // 19,000. One point in twenty may thus miss the tolerance, which is 0.002 mm for the
        // constant offset and 0.01 mm for the bump.
        std::nth_element(errors.begin(), errors.begin() + errors.size() * 95 / 100, errors.end());
        EXPECT_LT(errors[errors.size() * 95 / 100], 0.02 * c.amount);
    }
}

} // namespace
