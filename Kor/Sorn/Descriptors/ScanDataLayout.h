#pragma once

#include <cstddef>
#include <cstdint>

#include "Kor/Sorn/Descriptors/ScanData.h"

// Layouts of mesh data buffers: the ones the processing server sends, and the checks that every
// reader of a received buffer runs before it touches the payload, since a peer's layout may
// describe values beyond the bytes that arrived.
namespace Kor::Sorn::Descriptors {

// Bytes of one value of a record.
constexpr std::uint64_t ScanDataValueBytes = 4;

// The layout sent for one kind of data: a single component at offset 0, not normalised, with
// 3 values per vertex for positions, normals and colours, 2 for texture coordinates, 1 for
// qualities and triangle indices (3 records per triangle), and size and stride 0 for a texture,
// whose payload is the image file itself.
ScanData::Buffer SingleComponentLayout(ScanData::Buffer::Component::Type type);

// Checks a received layout against the size of its payload and returns the number of records
// (0 for a texture, whose payload is an encoded image file). Throws Kor::Exception when the
// layout is unusable: no components, a stride below 1, a component outside the record, a texture
// component in an array layout, a payload that is not a whole number of records, or triangle
// indices that do not make whole triangles.
std::uint64_t CheckedRecordCount(const ScanData::Buffer& layout, std::uint64_t payloadBytes);

// Checks that each of `count` triangle indices names one of `vertexCount` vertices.
void CheckTriangleIndices(const std::uint32_t* indices, std::size_t count, std::uint64_t vertexCount);

} // namespace Kor::Sorn::Descriptors
