/*
 * Supplies the JSON mappings of the alignment request, from the outer struct down to the
 * parameters of each method, and the value members that the header declares for two of its types.
 */
#include "Kor/Sorn/Settings/Align.h"

namespace Kor::Sorn::Settings {

// Only Align and Fine::Transform declare value members, so only they need a definition; the second
// argument repeats the unqualified name used there.
KOR_DEFINE_VALUE_MEMBERS(Align, Align)
KOR_DEFINE_VALUE_MEMBERS(Align::Fine::Transform, Transform)

KOR_JSON_DEFINE_ENUM(Align::Fine::Method, AlignFineMethodEnumMap, None, ICP)
KOR_JSON_DEFINE_ENUM(Align::Rough::Method, AlignRoughMethodEnumMap, None, FastGlobal, Ransac, Points)

KOR_JSON_DEFINE_STRUCT(Align, source, target, rough, fine)
KOR_JSON_DEFINE_STRUCT(Align::Rough, method, ransac, points)
KOR_JSON_DEFINE_STRUCT(Align::Fine, method, icp, initialTransform)
KOR_JSON_DEFINE_STRUCT(Align::Fine::Transform, rotation, translation)
KOR_JSON_DEFINE_STRUCT(Align::ICP, matchDistance)
KOR_JSON_DEFINE_STRUCT(Align::Ransac, downsampleVoxelSize, maximumFeatureRadius, maximumFeaturePointCount,
                       maximumMatchDistance, minimumMatchSimilarity, mutualFilter)
KOR_JSON_DEFINE_STRUCT(Align::Points, points, absoluteError, relativeError, useAllPoints)

} // namespace Kor::Sorn::Settings
