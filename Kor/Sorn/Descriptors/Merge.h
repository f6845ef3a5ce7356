#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The state of a merge: the scans combined and the mesh of each finished step.
struct Merge {
    // The mesh of one step: "Combined", "Remeshed", "Simplified" or "Textured".
    struct Mesh {
        std::string name;
        std::uint32_t triangles = 0;
        std::uint32_t quads = 0;
        std::uint32_t positions = 0;
        std::uint32_t normals = 0;
        std::uint32_t uvs = 0;   // one per face corner
        std::uint32_t size = 0;  // bytes of the mesh's arrays, 4 per index or coordinate
    };

    std::uint32_t scans = 0;
    std::uint32_t textures = 0;
    std::uint32_t maxSimplifyCount = 0;
    std::vector<Mesh> meshes;  // in step order
};

KOR_JSON_DECLARE_STRUCT(Merge)
KOR_JSON_DECLARE_STRUCT(Merge::Mesh)

} // namespace Kor::Sorn::Descriptors
