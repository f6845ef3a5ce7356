#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The header of one mesh's data sent as binary buffers: one layout per buffer, in buffer order,
// and the requested statistics of the vertex positions. Before reading a buffer's bytes, check
// its layout with CheckedRecordCount (ScanDataLayout.h).
struct ScanData {
    // How to read one binary buffer: records of `stride` little-endian 32-bit values each.
    struct Buffer {
        // One attribute inside each record, `size` values from `offset` (both in values).
        struct Component {
            enum Type : std::int32_t { Position, Normal, Color, UV, Quality, Triangle, Texture };

            Type type = Position;
            std::int32_t size = 0;
            std::int32_t offset = 0;
            bool normalized = false;
        };

        std::vector<Component> components;
        std::int32_t stride = 0;
    };

    std::int32_t index = 0;
    std::string name;
    std::vector<Buffer> buffers;
    std::vector<float> mean;                    // x, y, z
    std::vector<float> stddev;                  // x, y, z, population form
    std::vector<float> axisAlignedBoundingBox;  // minimum x, y, z, then maximum x, y, z
};

KOR_JSON_DECLARE_ENUM(ScanData::Buffer::Component::Type)
KOR_JSON_DECLARE_STRUCT(ScanData)
KOR_JSON_DECLARE_STRUCT(ScanData::Buffer)
KOR_JSON_DECLARE_STRUCT(ScanData::Buffer::Component)

} // namespace Kor::Sorn::Descriptors
