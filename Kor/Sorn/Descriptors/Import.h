#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// The result of importing mesh files into the open project.
struct Import {
    enum Error : std::int32_t { Unspecified, FileNotSupported, CannotReadFile, MeshIsEmpty, NotEnoughStorage };

    struct Imported {
        std::string file;
    };

    struct Ignored {
        std::string file;
        Error error = Unspecified;
    };

    std::vector<Imported> imported;
    std::vector<Ignored> ignored;
    Project::Group groups;  // the project's root group after the import
};

KOR_JSON_DECLARE_ENUM(Import::Error)
KOR_JSON_DECLARE_STRUCT(Import)
KOR_JSON_DECLARE_STRUCT(Import::Imported)
KOR_JSON_DECLARE_STRUCT(Import::Ignored)

} // namespace Kor::Sorn::Descriptors
