#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Export.h"

namespace Kor::Sorn::Descriptors {

// One mesh file format that the system can export to, and what the format can hold.
struct Export {
    enum Face : std::int32_t { NoFace, Point, Line, Triangle, Quad };
    enum Texture : std::int32_t { None, Single, Multiple };

    ::Kor::Sorn::Settings::Export::Format format = ::Kor::Sorn::Settings::Export::ply;
    std::string extension;  // with its leading dot
    std::string description;
    std::vector<Face> faces;
    bool normals = false;
    bool colors = false;
    Texture textures = None;
};

KOR_JSON_DECLARE_ENUM(Export::Face)
KOR_JSON_DECLARE_ENUM(Export::Texture)
KOR_JSON_DECLARE_STRUCT(Export)

} // namespace Kor::Sorn::Descriptors
