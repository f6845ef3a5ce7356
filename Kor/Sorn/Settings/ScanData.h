#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Core/ValueMembers.h"

namespace Kor::Sorn::Settings {

// Input of "ScanData", "TestScanData" and "MergeData": which mesh data to send back as buffers
// and which statistics to report.
struct ScanData {
    enum Buffer : std::int32_t { Position, Normal, Color, UV, Quality, Triangle, Texture, All };
    enum MergeStep : std::int32_t { Combined, Remeshed, Simplified, Textured };
    enum Metadata : std::int32_t { Mean, StdDev, AxisAlignedBoundingBox };

    KOR_DECLARE_VALUE_MEMBERS(ScanData)

    std::int32_t index = 0;
    std::optional<MergeStep> mergeStep;
    std::vector<Buffer> buffers;
    std::vector<Metadata> metadata;
};

KOR_JSON_DECLARE_ENUM(ScanData::Buffer)
KOR_JSON_DECLARE_ENUM(ScanData::MergeStep)
KOR_JSON_DECLARE_ENUM(ScanData::Metadata)
KOR_JSON_DECLARE_STRUCT(ScanData)

} // namespace Kor::Sorn::Settings
