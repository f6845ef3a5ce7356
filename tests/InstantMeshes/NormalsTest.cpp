#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InstantMeshes/Normals.h"

namespace {

using namespace InstantMeshes;

// The unit cube, vertex x + 2 y + 4 z, each side split into two triangles along one diagonal or the
// other, wound outwards; vertex 8 lies on the edge 0-1 and vertex 9 on no face.
struct Cube {
    MatrixXu F;
    MatrixXf V;
};

Cube SplitCube(bool withSliver) {
    const std::vector<std::array<std::uint32_t, 4>> sides{{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                          {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    std::vector<std::array<std::uint32_t, 3>> triangles;
    for (std::size_t s = 0; s < sides.size(); ++s) {
        const auto& [a, b, c, d] = sides[s];
        if (s % 3 == 0) {
            triangles.push_back({a, b, c});
            triangles.push_back({a, c, d});
        } else {
            triangles.push_back({b, c, d});
            triangles.push_back({b, d, a});
        }
    }
    if (withSliver) {
        triangles.push_back({0, 8, 1});
    }
    Cube cube;
    cube.V.resize(3, 10);
    for (int v = 0; v < 8; ++v) {
        for (int k = 0; k < 3; ++k) {
            cube.V(k, v) = static_cast<float>((v >> k) & 1);
        }
    }
    cube.V.col(8) << 0.25f, 0.0f, 0.0f;
    cube.V.col(9) << 5.0f, 5.0f, 5.0f;
    cube.F.resize(3, static_cast<Eigen::Index>(triangles.size()));
    for (std::size_t f = 0; f < triangles.size(); ++f) {
        for (int k = 0; k < 3; ++k) {
            cube.F(k, static_cast<Eigen::Index>(f)) = triangles[f][static_cast<std::size_t>(k)];
        }
    }
    return cube;
}

// Each side meets a cube corner at a right angle, whether in one triangle or in two halves of 45
// degrees: weighted by angle, every corner's normal is the diagonal out of the cube, however the
// sides are split. Weighting by face, by area or by the wrong corner's angle tilts it. A face
// without area adds nothing, and a vertex on no face with area keeps no normal.
TEST(SmoothNormals, WeighFacesByTheirAngleAtTheVertex) {
    for (const bool withSliver : {false, true}) {
        SCOPED_TRACE(withSliver ? "with a sliver on edge 0-1" : "closed cube");
        const Cube cube = SplitCube(withSliver);
        MatrixXf N;
        generate_smooth_normals(cube.F, cube.V, VectorXu(), VectorXu(), VectorXb(), N);
        ASSERT_EQ(N.cols(), cube.V.cols());
        for (int v = 0; v < 8; ++v) {
            SCOPED_TRACE("vertex " + std::to_string(v));
            const Eigen::Vector3d outwards = (cube.V.col(v).cast<double>().array() * 2.0 - 1.0) / std::sqrt(3.0);
            EXPECT_LT((N.col(v).cast<double>() - outwards).norm(), 1e-6);
        }
        EXPECT_EQ(N.col(8).squaredNorm(), 0.0f);
        EXPECT_EQ(N.col(9).squaredNorm(), 0.0f);
    }
}

} // namespace
