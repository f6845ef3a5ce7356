/*
 * Defines the value members of ScanData and the JSON mappings of the struct and its three
 * enumerations.
 */
#include "Kor/Sorn/Settings/ScanData.h"

namespace Kor::Sorn::Settings {

// Numbers, an optional and vectors of enumerators: copies share no storage.
KOR_DEFINE_VALUE_MEMBERS(ScanData, ScanData)

KOR_JSON_DEFINE_ENUM(ScanData::Buffer, ScanDataBufferEnumMap, Position, Normal, Color, UV, Quality, Triangle,
                     Texture, All)
KOR_JSON_DEFINE_ENUM(ScanData::MergeStep, ScanDataMergeStepEnumMap, Combined, Remeshed, Simplified, Textured)
KOR_JSON_DEFINE_ENUM(ScanData::Metadata, ScanDataMetadataEnumMap, Mean, StdDev, AxisAlignedBoundingBox)

KOR_JSON_DEFINE_STRUCT(ScanData, index, mergeStep, buffers, metadata)

} // namespace Kor::Sorn::Settings
