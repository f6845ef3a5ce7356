#include "Kor/Sorn/Settings/Align.h"

namespace Kor::Sorn::Settings {

// Out of line so that the library exports them; they stay the member-wise defaults.
Align::Align() = default;
Align::Align(const Align& other) = default;
Align::Align(Align&& other) noexcept = default;
Align& Align::operator=(const Align& other) = default;
Align& Align::operator=(Align&& other) noexcept = default;
Align::~Align() = default;

Align::Fine::Transform::Transform() = default;
Align::Fine::Transform::Transform(const Transform& other) = default;
Align::Fine::Transform::Transform(Transform&& other) noexcept = default;
Align::Fine::Transform& Align::Fine::Transform::operator=(const Transform& other) = default;
Align::Fine::Transform& Align::Fine::Transform::operator=(Transform&& other) noexcept = default;
Align::Fine::Transform::~Transform() = default;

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
