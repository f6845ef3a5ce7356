#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Settings {

struct Tutorials {
    // The tutorial pages already viewed, in order; a set list replaces the stored one.
    struct Viewed {
        std::vector<std::string> pages;
    };

    std::optional<bool> show;
    std::optional<Viewed> viewed;
};

KOR_JSON_DECLARE_STRUCT(Tutorials)
KOR_JSON_DECLARE_STRUCT(Tutorials::Viewed)

} // namespace Kor::Sorn::Settings
