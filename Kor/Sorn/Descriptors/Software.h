#pragma once

#include <string>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Core/ValueMembers.h"

namespace Kor::Sorn::Descriptors {

// The scanner's two software packages.
struct Software {
    struct Package {
        KOR_DECLARE_VALUE_MEMBERS(Package)

        std::string installed;  // version text
        std::string update;     // version text of the available update
        std::string changelog;
    };

    Package frontend;
    Package server;
};

KOR_JSON_DECLARE_STRUCT(Software)
KOR_JSON_DECLARE_STRUCT(Software::Package)

} // namespace Kor::Sorn::Descriptors
