/*
 * Compares remeshing parameters and converts them to and from JSON. Comparison, writing and
 * reading each list the fields separately, so a field added to Parameters has to be added to
 * Members, to_json and from_json; otherwise it is ignored by equality or lost on a round trip.
 */
#include <tuple>

#include "Kor/Core/Json.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace Kor::Geometry::FieldAligned {
namespace {

// The tuple holds references into p, so it must not outlive it. Fields compare by value, which
// means that parameters with a scale that is not a number are unequal even to themselves.
auto Members(const Parameters& p) {
    return std::tie(p.rosy, p.posy, p.scale, p.faceCount, p.vertexCount, p.creaseAngleThreshold, p.smoothIterations,
                    p.knnPoints, p.extrinsicSmoothness, p.alignToBoundaries, p.pureQuad, p.deterministic);
}

} // namespace

bool operator==(const Parameters& a, const Parameters& b) { return Members(a) == Members(b); }
bool operator!=(const Parameters& a, const Parameters& b) { return !(a == b); }

void to_json(json& target, const Parameters& p) {
    // Drops keys left over from earlier use of the target.
    target.clear();
    ToJson(target, "rosy", p.rosy);
    ToJson(target, "posy", p.posy);
    // Widening a float to double is exact, so converting the number back gives the same float.
    ToJson(target, "scale", static_cast<double>(p.scale));
    ToJson(target, "faceCount", p.faceCount);
    ToJson(target, "vertexCount", p.vertexCount);
    ToJson(target, "creaseAngleThreshold", static_cast<double>(p.creaseAngleThreshold));
    ToJson(target, "smoothIterations", p.smoothIterations);
    ToJson(target, "knnPoints", p.knnPoints);
    ToJson(target, "extrinsicSmoothness", p.extrinsicSmoothness);
    ToJson(target, "alignToBoundaries", p.alignToBoundaries);
    ToJson(target, "pureQuad", p.pureQuad);
    ToJson(target, "deterministic", p.deterministic);
}

void from_json(const json& source, Parameters& parameters) {
    // Floats are read from any number or boolean and refused when infinite as a float; integers
    // outside 32 bits are refused instead of wrapped. Read into a fresh record so that a refused member leaves the target as it was.
    Parameters p;
    // An absent key keeps the default of a fresh Parameters, not the value the caller's object had
    // before.
    FromJsonOptional(source, "rosy", p.rosy);
    FromJsonOptional(source, "posy", p.posy);
    FromJsonOptional(source, "scale", p.scale);
    FromJsonOptional(source, "faceCount", p.faceCount);
    FromJsonOptional(source, "vertexCount", p.vertexCount);
    FromJsonOptional(source, "creaseAngleThreshold", p.creaseAngleThreshold);
    FromJsonOptional(source, "smoothIterations", p.smoothIterations);
    FromJsonOptional(source, "knnPoints", p.knnPoints);
    FromJsonOptional(source, "extrinsicSmoothness", p.extrinsicSmoothness);
    FromJsonOptional(source, "alignToBoundaries", p.alignToBoundaries);
    FromJsonOptional(source, "pureQuad", p.pureQuad);
    FromJsonOptional(source, "deterministic", p.deterministic);
    parameters = p;
}

} // namespace Kor::Geometry::FieldAligned
