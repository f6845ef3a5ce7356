/*
 * Defines the JSON mappings of a mesh header from the outside in: the mesh, its buffers, their
 * components and the enum that tells the attributes apart.
 */
#include "Kor/Sorn/Descriptors/ScanData.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_ENUM(ScanData::Buffer::Component::Type, ScanDataBufferComponentTypeEnumMap, Position, Normal, Color,
                     UV, Quality, Triangle, Texture)

KOR_JSON_DEFINE_STRUCT(ScanData, index, name, buffers, mean, stddev, axisAlignedBoundingBox)
KOR_JSON_DEFINE_STRUCT(ScanData::Buffer, components, stride)
KOR_JSON_DEFINE_STRUCT(ScanData::Buffer::Component, type, size, offset, normalized)

} // namespace Kor::Sorn::Descriptors
