/*
 * Checks the edge length derived from a remeshing request against a table of values. Each row sets
 * the five parameters that matter here, while the surface area and input vertex count stay fixed
 * in the test body. The rows show the precedence: a positive scale, then a positive face count,
 * then a positive vertex count, then the input's own vertices.
 */
#include <string>

#include <gtest/gtest.h>

#include "Kor/Geometry/Remesh/EdgeLength.h"

namespace {

using Kor::Geometry::FieldAligned::Parameters;
using Kor::Geometry::FieldAligned::TargetEdgeLength;

struct EdgeCase {
    std::string name;
    Parameters parameters;
    double expected;
};

// Fields not listed here keep their defaults.
Parameters With(int posy, float scale, int faceCount, int vertexCount, bool pureQuad) {
    Parameters p;
    p.posy = posy;
    p.scale = scale;
    p.faceCount = faceCount;
    p.vertexCount = vertexCount;
    p.pureQuad = pureQuad;
    return p;
}

class TargetEdgeLengthTable : public testing::TestWithParam<EdgeCase> {};

// A surface of area 120 whose input has 50 vertices; expected lengths worked out by hand from the
// cover of one face (sqrt(3) / 4 L^2 for a triangle, L^2 for a quad).
TEST_P(TargetEdgeLengthTable, FollowsTheRequest) {
    // For example, 40 triangles on area 120 cover 3 each, so L = sqrt(12 / sqrt(3)) = 2.632; 20
    // vertices give the same, as two triangles count per vertex. With 30 quads each covers 4, so L
    // = 2, doubled for pure quads.
    EXPECT_NEAR(TargetEdgeLength(GetParam().parameters, 120.0, 50), GetParam().expected, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TargetEdgeLengthTable,
    testing::Values(EdgeCase{"ScaleWins", With(3, 0.5f, 40, 20, false), 0.5},
                    EdgeCase{"ScaleWinsForQuads", With(4, 0.25f, 40, 0, true), 0.25},
                    EdgeCase{"TrianglesFromFaceCount", With(3, 0, 40, 20, false), 2.632148025904985},
                    EdgeCase{"QuadDominantFromFaceCount", With(4, 0, 30, 0, false), 2.0},
                    EdgeCase{"PureQuadsTwiceAsLong", With(4, 0, 30, 0, true), 4.0},
                    EdgeCase{"TrianglesFromVertexCount", With(3, 0, 0, 20, false), 2.632148025904985},
                    EdgeCase{"QuadsFromVertexCount", With(4, 0, 0, 30, false), 2.0},
                    EdgeCase{"NegativeScaleDerives", With(3, -1.0f, 40, 0, false), 2.632148025904985},
                    EdgeCase{"DefaultsUseInputVertices", With(3, 0, 0, 0, false), 1.664716580115127},
                    EdgeCase{"NegativeCountsUseInputVertices", With(3, 0, -5, -7, false), 1.664716580115127}),
    [](const auto& info) { return info.param.name; });

} // namespace
