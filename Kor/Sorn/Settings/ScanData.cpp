#include "Kor/Sorn/Settings/ScanData.h"

namespace Kor::Sorn::Settings {

// Out of line so that the library exports them; they stay the member-wise defaults.
ScanData::ScanData() = default;
ScanData::ScanData(const ScanData& other) = default;
ScanData::ScanData(ScanData&& other) noexcept = default;
ScanData& ScanData::operator=(const ScanData& other) = default;
ScanData& ScanData::operator=(ScanData&& other) noexcept = default;
ScanData::~ScanData() = default;

KOR_JSON_DEFINE_ENUM(ScanData::Buffer, ScanDataBufferEnumMap, Position, Normal, Color, UV, Quality, Triangle,
                     Texture, All)
KOR_JSON_DEFINE_ENUM(ScanData::MergeStep, ScanDataMergeStepEnumMap, Combined, Remeshed, Simplified, Textured)
KOR_JSON_DEFINE_ENUM(ScanData::Metadata, ScanDataMetadataEnumMap, Mean, StdDev, AxisAlignedBoundingBox)

KOR_JSON_DEFINE_STRUCT(ScanData, index, mergeStep, buffers, metadata)

} // namespace Kor::Sorn::Settings
