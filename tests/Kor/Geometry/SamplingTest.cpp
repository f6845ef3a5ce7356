/*
 * Tests how AnyMesh draws random points from its triangles, either by given weights or by area.
 * Most tests sample a mesh whose triangles lie apart, find the face each point came from, and
 * compare the counts per face with the shares expected. As the points are random, the counts are
 * compared within several standard deviations, while rules such as a weight of zero or the number
 * of samples are checked exactly. The rest cover refused input, log messages, normals, very small
 * counts and concurrent callers.
 */
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/VectorMath.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::AnyMesh;
using Vector3 = AnyMesh::Vector3;
namespace VectorMath = Kor::Geometry::VectorMath;

using Kor::Testing::ThrownMessage;

// Four triangles in different planes and of different sizes (areas 0.5, 2, 4.5 and 8).
AnyMesh Fan() {
    // The triangles share no point, not even a corner, so a sample can belong to one face only.
    // Each has its own three vertices, which lets a test change a corner normal of one face
    // without touching the others.
    AnyMesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0},     // z = 0
                      {0, 0, 1}, {2, 0, 1}, {0, 0, 3},     // y = 0
                      {5, 0, 0}, {5, 3, 0}, {5, 0, 3},     // x = 5
                      {0, 0, -1}, {4, 0, -1}, {0, 4, -1}};  // z = -1
    mesh.triangles = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}};
    return mesh;
}

// The face whose plane and interior hold the point (within single precision), or -1.
int FaceHolding(const AnyMesh& mesh, const Vector3& point) {
    for (std::size_t f = 0; f < mesh.triangles.size(); ++f) {
        const auto& t = mesh.triangles[f];
        const auto& a = mesh.positions[t[0]];
        const auto& b = mesh.positions[t[1]];
        const auto& c = mesh.positions[t[2]];
        // The length of the cross product is twice the area. The sum below is doubled in the same
        // way, so the factor cancels out.
        const double area = std::sqrt(VectorMath::SquaredNorm(VectorMath::TriangleCross(a, b, c)));
        double sum = 0;
        for (const auto& [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
            // The three triangles between the point and the edges add up to the face just when the
            // point lies in it; outside it or off its plane they add up to more. On the first
            // face, whose doubled area is 1, the centroid gives 3 times 1/3 = 1, but (1, 1, 0)
            // gives 1 + 1 + 1 = 3 and is rejected.
            sum += std::sqrt(VectorMath::SquaredNorm(VectorMath::TriangleCross(point, p, q)));
        }
        if (std::fabs(sum - area) <= 1e-5 * area) {
            return static_cast<int>(f);
        }
    }
    return -1;
}

TEST(Sampling, RefusesQuadsAndMismatchedWeights) {
    AnyMesh quad;
    quad.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    quad.quads = {{0, 1, 2, 3}};
    EXPECT_EQ(ThrownMessage([&] { quad.SamplePointsWeighted(10, {1}); }), "Sampling on a quad mesh is not supported.");

    AnyMesh mesh;
    mesh.positions = Fan().positions;
    for (std::uint32_t i = 0; i < 10; ++i) {
        // The same triangle ten times over will do, as the number of faces is all this check looks
        // at.
        mesh.triangles.push_back({0, 1, 2});
    }
    EXPECT_EQ(ThrownMessage([&] { mesh.SamplePointsWeighted(10, std::vector<float>(9, 1)); }),
              "Cannot sample points on the mesh. The number of weights (9) does not match the number of faces (10).");
    EXPECT_EQ(ThrownMessage([&] { Fan().SamplePointsWeighted(10, {1, -1, 1, 1}); }),
              "Cannot sample points on the mesh. The weights must not be negative.");
    EXPECT_EQ(ThrownMessage([&] { Fan().SamplePointsWeighted(10, {0, 0, 0, 0}); }),
              "Cannot sample points on the mesh. The sum of the weights must be positive.");
    // No weights match no faces, so the size check has nothing to object to and the lack of
    // triangles is what gets reported.
    EXPECT_EQ(ThrownMessage([&] { AnyMesh().SamplePointsWeighted(10, {}); }),
              "Cannot sample points on a mesh without triangles.");
}

TEST(Sampling, ZeroCountGivesAnEmptyRecordAndLogs) {
    Kor::Testing::LogCapture log;
    const AnyMesh samples = Fan().SamplePointsWeighted(0, {1, 1, 1, 1});
    EXPECT_EQ(samples, AnyMesh());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Sampled 0 points from 4 faces "});
}

TEST(Sampling, EverySampleLiesOnATriangleWithWeightZeroNeverChosen) {
    const AnyMesh mesh = Fan();
    const AnyMesh samples = mesh.SamplePointsWeighted(20000, {1, 0, 2, 0});
    ASSERT_EQ(samples.positions.size(), 20000u);
    // The fan has no normals of either kind, so the samples get none, and the result is a bare set
    // of points.
    EXPECT_TRUE(samples.normals.empty());
    EXPECT_TRUE(samples.triangles.empty());
    int counts[4] = {0, 0, 0, 0};
    for (const auto& p : samples.positions) {
        const int face = FaceHolding(mesh, p);
        // Must stop the test here, as -1 would index in front of the counts.
        ASSERT_GE(face, 0) << p[0] << " " << p[1] << " " << p[2];
        ++counts[face];
    }
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[3], 0);
    // Weights 1 and 2 give the first face a third of the samples. The standard deviation of that
    // share is sqrt(2/9 / 20000), about 0.0033, so the tolerance is six times as wide.
    EXPECT_NEAR(counts[0] / 20000.0, 1.0 / 3.0, 0.02);
}

TEST(Sampling, UniformSamplesFollowTheFaceAreas) {
    const AnyMesh mesh = Fan();
    const std::size_t count = 300000;
    Kor::Testing::LogCapture log;
    const AnyMesh samples = mesh.SamplePointsUniformly(count);
    // Sampling by area computes the areas as weights first, which is logged ahead of the sampling
    // itself.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Computed 4 face areas ", "Sampled 300000 points from 4 faces "}));
    const double areas[4] = {0.5, 2, 4.5, 8};
    double counts[4] = {0, 0, 0, 0};
    // Uniform over each triangle as well: the mean of the samples on a face is its centroid.
    std::array<double, 3> sums[4] = {};
    for (const auto& p : samples.positions) {
        const int face = FaceHolding(mesh, p);
        ASSERT_GE(face, 0);
        ++counts[face];
        for (int k = 0; k < 3; ++k) {
            sums[face][k] += p[k];
        }
    }
    for (int f = 0; f < 4; ++f) {
        // The areas add up to 15. The first face expects 300000 * 0.5 / 15 = 10000 samples with a
        // deviation of about 98, so it may be off by some 490.
        const double expected = count * areas[f] / 15.0;
        const double sigma = std::sqrt(expected * (1 - areas[f] / 15.0));
        EXPECT_NEAR(counts[f], expected, 5 * sigma) << "face " << f;
        const auto& t = mesh.triangles[f];
        for (int k = 0; k < 3; ++k) {
            const double centroid =
                (mesh.positions[t[0]][k] + mesh.positions[t[1]][k] + mesh.positions[t[2]][k]) / 3.0;
            // Counts alone would not notice points crowding towards one corner of a face, but
            // their mean would move. Larger faces spread their points wider but also get more of
            // them, so the mean's deviation is about 0.0024 on each face.
            EXPECT_NEAR(sums[f][k] / counts[f], centroid, 0.02) << "face " << f << " axis " << k;
        }
    }
}

TEST(Sampling, ManyFacesFollowTheirWeights) {
    // Face f lies in the plane z = f, so the face of a sample is its z rounded.
    AnyMesh mesh;
    std::vector<float> weights;
    const std::uint32_t faces = 3000;
    for (std::uint32_t f = 0; f < faces; ++f) {
        mesh.positions.push_back({0, 0, float(f)});
        mesh.positions.push_back({0.5f, 0, float(f)});
        mesh.positions.push_back({0, 0.5f, float(f)});
        mesh.triangles.push_back({3 * f, 3 * f + 1, 3 * f + 2});
        // The weights repeat as 0, 1, 2, so a thousand faces have each weight and the total is
        // 3000.
        weights.push_back(static_cast<float>(f % 3));
    }
    const std::size_t count = 600000;
    const AnyMesh samples = mesh.SamplePointsWeighted(count, weights);
    double byWeight[3] = {0, 0, 0};
    for (const auto& p : samples.positions) {
        const auto face = static_cast<std::uint32_t>(std::lround(p[2]));
        // A negative z would wrap round to a huge unsigned number and fail here as well.
        ASSERT_LT(face, faces);
        byWeight[face % 3] += 1;
    }
    EXPECT_EQ(byWeight[0], 0);
    // One deviation serves both groups, since shares of 1/3 and 2/3 have the same variance:
    // sqrt(600000 * 2/9) is about 365.
    const double sigma = std::sqrt(count * (1.0 / 3) * (2.0 / 3));
    EXPECT_NEAR(byWeight[1], count / 3.0, 5 * sigma);
    EXPECT_NEAR(byWeight[2], 2 * count / 3.0, 5 * sigma);
}

TEST(Sampling, NormalsComeFromVertexOrFaceNormals) {
    AnyMesh withFaceNormals = Fan();
    withFaceNormals.ComputeFaceNormals();
    const AnyMesh faceSamples = withFaceNormals.SamplePointsUniformly(2000);
    ASSERT_EQ(faceSamples.normals.size(), 2000u);
    for (std::size_t i = 0; i < 2000; ++i) {
        const int face = FaceHolding(withFaceNormals, faceSamples.positions[i]);
        ASSERT_GE(face, 0);
        // A face normal is handed on unchanged, hence the exact comparison.
        EXPECT_EQ(faceSamples.normals[i], withFaceNormals.faceNormals[face]);
    }

    AnyMesh withVertexNormals = Fan();
    withVertexNormals.normals.assign(12, {0, 0, 1});
    withVertexNormals.normals[0] = {1, 0, 0};  // corner normals are blended and normalised
    const AnyMesh vertexSamples = withVertexNormals.SamplePointsWeighted(3000, {1, 1, 1, 1});
    for (std::size_t i = 0; i < 3000; ++i) {
        const auto& n = vertexSamples.normals[i];
        // Halfway between (1, 0, 0) and (0, 0, 1) the blend is only 0.71 long, so this fails if
        // the normalising is left out.
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5);
        // Vertex 0 belongs to the first face alone; on the other faces three equal normals must
        // blend to that same normal.
        if (FaceHolding(withVertexNormals, vertexSamples.positions[i]) != 0) {
            EXPECT_EQ(n, (Vector3{0, 0, 1}));
        }
    }
}

TEST(Sampling, SingleTriangleAndCountsBelowTheBandCount) {
    AnyMesh triangle;
    triangle.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    triangle.triangles = {{0, 1, 2}};
    for (const std::uint64_t count : {1u, 2u, 3u, 1000u}) {
        // A lone triangle takes all the samples even with weight 0, although four zero weights on
        // the fan are refused.
        const AnyMesh samples = triangle.SamplePointsWeighted(count, {0});
        ASSERT_EQ(samples.positions.size(), count);
        for (const auto& p : samples.positions) {
            EXPECT_EQ(FaceHolding(triangle, p), 0);
        }
    }
    // Sampling runs concurrently from several callers without sharing engines.
    std::vector<std::thread> callers;
    std::vector<std::size_t> sizes(4);
    for (std::size_t i = 0; i < 4; ++i) {
        // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
        // The index is captured by value because the loop goes on changing it.
        callers.emplace_back([&, i] { sizes[i] = Fan().SamplePointsUniformly(5000).positions.size(); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, 5000));
}

} // namespace
