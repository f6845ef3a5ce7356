#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Core/ValueMembers.h"

namespace Kor::Sorn::Settings {

// Input of "Align": brings the scans of the source group onto those of the target group by an
// optional rough step and an optional fine step.
struct Align {
    // Parameters of the feature-based RANSAC registration; unset members take the operation's
    // defaults. downsampleVoxelSize is carried but not used.
    struct Ransac {
        std::optional<float> downsampleVoxelSize;
        std::optional<float> maximumFeatureRadius;
        std::optional<std::int32_t> maximumFeaturePointCount;
        std::optional<float> maximumMatchDistance;
        std::optional<float> minimumMatchSimilarity;
        std::optional<bool> mutualFilter;
    };

    // Picked point pairs as one flat list: source x, y, z, then target x, y, z per pair.
    struct Points {
        std::vector<float> points;
        std::optional<float> absoluteError;
        std::optional<float> relativeError;
        std::optional<bool> useAllPoints;
    };

    struct ICP {
        float matchDistance = 0;
    };

    // The enumerators Ransac and Points hide the types of the same names inside Rough, hence
    // the qualified member types.
    struct Rough {
        enum Method : std::int32_t { None, FastGlobal, Ransac, Points };

        Method method = None;
        std::optional<Align::Ransac> ransac;
        std::optional<Align::Points> points;
    };

    struct Fine {
        enum Method : std::int32_t { None, ICP };

        // The transform the fine step starts from when the rough step produced none.
        struct Transform {
            KOR_DECLARE_VALUE_MEMBERS(Transform)

            std::vector<double> rotation;
            std::vector<double> translation;
        };

        Method method = None;
        std::optional<Align::ICP> icp;
        std::optional<Transform> initialTransform;
    };

    KOR_DECLARE_VALUE_MEMBERS(Align)

    std::int32_t source = 0;
    std::int32_t target = 0;
    std::optional<Rough> rough;
    std::optional<Fine> fine;
};

KOR_JSON_DECLARE_STRUCT(Align)
KOR_JSON_DECLARE_STRUCT(Align::Rough)
KOR_JSON_DECLARE_ENUM(Align::Rough::Method)
KOR_JSON_DECLARE_STRUCT(Align::Fine)
KOR_JSON_DECLARE_ENUM(Align::Fine::Method)
KOR_JSON_DECLARE_STRUCT(Align::Fine::Transform)
KOR_JSON_DECLARE_STRUCT(Align::ICP)
KOR_JSON_DECLARE_STRUCT(Align::Ransac)
KOR_JSON_DECLARE_STRUCT(Align::Points)

} // namespace Kor::Sorn::Settings
