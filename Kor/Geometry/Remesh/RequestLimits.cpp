/*
 * Refuses remeshing requests that are malformed or out of proportion to their input, by throwing
 * with the reason. CheckRequest needs just the parameters and the input's counts and can run
 * first; CheckScale needs the measured edge length and area and runs once those exist. Counts of
 * zero or below mean "not given" and pass.
 */
#include "Kor/Geometry/Remesh/RequestLimits.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Geometry::FieldAligned {
namespace {

std::string Refusal(const std::string& reason) { return "Cannot remesh.  " + reason; }

void CheckCount(const char* what, std::int64_t requested, std::int64_t input) {
    if (requested > 0 && requested < kMinimumCount) {
        KOR_THROW(Refusal(std::string("The ") + what + " " + std::to_string(requested) + " is below " +
                          std::to_string(kMinimumCount) + ", the fewest a closed surface has."));
    }
    // An input of 12 triangles allows 120 faces; from 1000000 triangles upwards the fixed maximum
    // applies. An empty input counts as 1, giving a limit of 10.
    const std::int64_t limit = std::min(kMaximumFaceCount, kMaximumGrowth * std::max<std::int64_t>(input, 1));
    if (requested > limit) {
        KOR_THROW(Refusal(std::string("The ") + what + " " + std::to_string(requested) + " is larger than " +
                          std::to_string(limit) + ", at most " + std::to_string(kMaximumGrowth) +
                          " times the input's and at most " + std::to_string(kMaximumFaceCount) + "."));
    }
}

} // namespace

void CheckRequest(const Parameters& p, std::int64_t inputTriangles, std::int64_t inputVertices) {
    if (p.posy != 3 && p.posy != 4) {
        KOR_THROW(Refusal("The position symmetry must be 3 or 4, not " + std::to_string(p.posy) + "."));
    }
    if (p.rosy != 2 && p.rosy != 4 && p.rosy != 6) {
        KOR_THROW(Refusal("The rotation symmetry must be 2, 4 or 6, not " + std::to_string(p.rosy) + "."));
    }
    // The counts matter just when no positive scale is given, and the vertex count just when there
    // is no face count, so ignored values are not refused. The negated test treats a scale that is
    // not a number as not given.
    if (!(p.scale > 0.0f)) {
        CheckCount("face count", p.faceCount, inputTriangles);
        if (p.faceCount <= 0) {
            CheckCount("vertex count", p.vertexCount, inputVertices);
        }
    }
    if (std::isinf(p.scale)) {
        KOR_THROW(Refusal("The edge length must be finite."));
    }
    if (p.knnPoints > kMaximumNeighbours) {
        KOR_THROW(Refusal("The number of neighbours " + std::to_string(p.knnPoints) + " is larger than " +
                          std::to_string(kMaximumNeighbours) + "."));
    }
    if (p.smoothIterations > kMaximumSmoothIterations) {
        KOR_THROW(Refusal("The number of smoothing iterations " + std::to_string(p.smoothIterations) +
                          " is larger than " + std::to_string(kMaximumSmoothIterations) + "."));
    }
}

void CheckScale(const Parameters& p, double averageEdgeLength, bool meshMode, double surfaceArea) {
    // Negated so that an area that is not a number is refused too.
    if (meshMode && !(surfaceArea > 0.0)) {
        KOR_THROW(Refusal("The mesh's triangles have no area."));
    }
    // With an average edge of 2.0, a scale of 0.01 is refused and one of 0.03 accepted.
    if (p.scale > 0.0f && static_cast<double>(p.scale) < averageEdgeLength * kMinimumScaleShare) {
        std::ostringstream reason;
        reason << "The edge length " << p.scale << " is below a hundredth of the input's average edge length "
               << averageEdgeLength << ".";
        KOR_THROW(Refusal(reason.str()));
    }
}

} // namespace Kor::Geometry::FieldAligned
