/*
 * Maps the merge request and its steps to JSON. The quality names serve the remesh group of the
 * advanced settings as well, so changing one affects both inputs.
 */
#include "Kor/Sorn/Settings/Merge.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(Merge::Quality, MergeQualityEnumMap, VeryLow, Low, Medium, High, VeryHigh)
KOR_JSON_DEFINE_ENUM(Merge::Simplify::Method, MergeSimplifyMethodEnumMap, QuadraticDecimation, FlowTriangles,
                     FlowQuads, FlowQuadDominant)

KOR_JSON_DEFINE_STRUCT(Merge, selection, remesh, simplify, texturize)
KOR_JSON_DEFINE_STRUCT(Merge::Remesh, quality, voxelSize, depth, scale, linearInterpolation)
KOR_JSON_DEFINE_STRUCT(Merge::Simplify, method, faceCount)

} // namespace Kor::Sorn::Settings
