#pragma once

#include <cstdint>
#include <optional>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Sorn::Settings {

// Input of "Merge": each member that is present switches its step on. Remesh and Simplify are
// also kept in a merge's settings file and compared to decide whether a step must be redone.
struct Merge {
    enum Quality : std::int32_t { VeryLow, Low, Medium, High, VeryHigh };

    struct Remesh {
        std::optional<Quality> quality;
        std::optional<float> voxelSize;
        std::optional<std::int32_t> depth;
        std::optional<float> scale;
        std::optional<bool> linearInterpolation;
    };

    struct Simplify {
        enum Method : std::int32_t { QuadraticDecimation, FlowTriangles, FlowQuads, FlowQuadDominant };

        std::optional<Method> method;
        std::optional<std::int32_t> faceCount;
    };

    std::optional<ScanSelection> selection;
    std::optional<Remesh> remesh;
    std::optional<Simplify> simplify;
    std::optional<bool> texturize;
};

KOR_JSON_DECLARE_ENUM(Merge::Quality)
KOR_JSON_DECLARE_ENUM(Merge::Simplify::Method)
KOR_JSON_DECLARE_STRUCT(Merge)
KOR_JSON_DECLARE_STRUCT(Merge::Remesh)
KOR_JSON_DECLARE_STRUCT(Merge::Simplify)

} // namespace Kor::Sorn::Settings
