#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Sorn/Descriptors/ScanData.h"
#include "Kor/Sorn/Settings/ScanData.h"

namespace Kor::Sorn {

// One array of a mesh as it goes to a client: its layout and where its bytes are.
struct MeshBuffer {
    Descriptors::ScanData::Buffer layout;
    // In the mesh or the quality values; null for a texture.
    const void* bytes = nullptr;
    std::uint64_t size = 0;
    // The texture's image file, whose bytes are the payload, read only when it is sent.
    std::string textureFile;
};

// The arrays that the request asks for and the mesh can fill, in the fixed order Position,
// Normal, Color, UV, Quality, Texture, Triangle. The mesh is triangulated first (and serialised
// when per-corner texture coordinates are asked for). Quality holds one value per vertex, or
// none. The bytes stay in the mesh and the quality values.
std::vector<MeshBuffer> MeshBuffers(const Settings::ScanData& request, Geometry::AnyMesh& mesh,
                                    const std::vector<float>& quality);

} // namespace Kor::Sorn
