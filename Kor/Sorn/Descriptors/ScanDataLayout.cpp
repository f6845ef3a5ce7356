/*
 * Builds the one-component layouts of outgoing buffers and validates received ones in two stages.
 * CheckedRecordCount compares a layout with the payload's size alone, while CheckTriangleIndices
 * reads the index values and needs the mesh's vertex count. Sizes, offsets and strides count
 * 4-byte values, not bytes, and a failed check ends in an exception.
 */
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"

#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Descriptors {

using Component = ScanData::Buffer::Component;

ScanData::Buffer SingleComponentLayout(Component::Type type) {
    std::int32_t values = 0;
    switch (type) {
    case Component::Position:
    case Component::Normal:
    case Component::Color:
        values = 3;
        break;
    case Component::UV:
        values = 2;
        break;
    case Component::Quality:
    case Component::Triangle:
        values = 1;
        break;
    case Component::Texture:
        values = 0;
        break;
    default:
        KOR_THROW("There is no buffer layout for the component type " + std::to_string(type) + ".");
    }
    ScanData::Buffer layout;
    // Size and stride are equal, so records are packed without gaps: UV gives 2 values, or 8
    // bytes, per record.
    layout.components.push_back({type, values, 0, false});
    layout.stride = values;
    return layout;
}

std::uint64_t CheckedRecordCount(const ScanData::Buffer& layout, std::uint64_t payloadBytes) {
    if (layout.components.empty()) {
        KOR_THROW("A scan data buffer layout has no components.");
    }
    // Textures are handled before the stride check, which would refuse their required stride of 0.
    for (const Component& component : layout.components) {
        if (component.type == Component::Texture) {
            if (layout.components.size() != 1 || component.size != 0 || component.offset != 0 || layout.stride != 0) {
                KOR_THROW("A texture buffer layout must hold its one component with size, offset and stride 0.");
            }
            return 0;
        }
    }
    if (layout.stride < 1) {
        KOR_THROW("A scan data buffer layout has the stride " + std::to_string(layout.stride) +
                  "; it must be at least 1.");
    }
    std::uint64_t triangleValuesPerRecord = 0;
    for (const Component& component : layout.components) {
        // Added in 64 bits, so a large offset cannot overflow a 32-bit sum and slip under the
        // stride.
        const std::int64_t end = static_cast<std::int64_t>(component.offset) + component.size;
        if (component.size < 1 || component.offset < 0 || end > layout.stride) {
            KOR_THROW("A scan data buffer component of size " + std::to_string(component.size) + " at offset " +
                      std::to_string(component.offset) + " does not fit in records of " +
                      std::to_string(layout.stride) + " values.");
        }
        if (component.type == Component::Triangle) {
            triangleValuesPerRecord += static_cast<std::uint64_t>(component.size);
        }
    }
    // A stride of 3 makes 12-byte records: 36 payload bytes give 3 records, while 40 leave a
    // remainder of 4 and are refused.
    const std::uint64_t recordBytes = ScanDataValueBytes * static_cast<std::uint64_t>(layout.stride);
    if (payloadBytes % recordBytes != 0) {
        KOR_THROW("A scan data buffer of " + std::to_string(payloadBytes) + " bytes is not a whole number of " +
                  std::to_string(recordBytes) + "-byte records.");
    }
    const std::uint64_t records = payloadBytes / recordBytes;
    // Without triangle components the product is 0 and passes. With one index per record, 6
    // records make two triangles, but 4 are refused.
    if (records * triangleValuesPerRecord % 3 != 0) {
        KOR_THROW("A triangle buffer of " + std::to_string(records * triangleValuesPerRecord) +
                  " indices does not hold whole triangles.");
    }
    return records;
}

void CheckTriangleIndices(const std::uint32_t* indices, std::size_t count, std::uint64_t vertexCount) {
    for (std::size_t i = 0; i < count; ++i) {
        // Indices start at 0, so one equal to vertexCount is already out of range.
        if (indices[i] >= vertexCount) {
            KOR_THROW("The triangle index " + std::to_string(indices[i]) + " names no vertex of a mesh with " +
                      std::to_string(vertexCount) + " vertices.");
        }
    }
}

} // namespace Kor::Sorn::Descriptors
