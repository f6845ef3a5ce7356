#include "Kor/Geometry/Remesh/EdgeLength.h"

#include <cmath>

namespace Kor::Geometry::FieldAligned {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;

// Edge length that covers the area with the given number of faces, or of vertices, which a
// closed triangle mesh has half as many of as faces.
double EdgeForCount(const Parameters& parameters, double area, double count, double trianglesPerElement) {
    if (parameters.posy == 3) {
        return 2.0 * std::sqrt(area / (trianglesPerElement * count * kSqrt3));
    }
    const double quad = std::sqrt(area / count);
    return parameters.pureQuad ? 2.0 * quad : quad;
}

} // namespace

float TargetEdgeLength(const Parameters& parameters, double area, std::int64_t inputVertexCount) {
    if (parameters.scale > 0.0f) {
        return parameters.scale;
    }
    if (parameters.faceCount > 0) {
        return static_cast<float>(EdgeForCount(parameters, area, parameters.faceCount, 1.0));
    }
    const double vertices =
        parameters.vertexCount > 0 ? parameters.vertexCount : static_cast<double>(inputVertexCount);
    return static_cast<float>(EdgeForCount(parameters, area, vertices, 2.0));
}

} // namespace Kor::Geometry::FieldAligned
