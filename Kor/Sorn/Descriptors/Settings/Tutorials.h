#pragma once

#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// Whether tutorials are shown and which pages the user has seen.
struct Tutorials {
    struct Show : Leaf<Show, bool> {
        static constexpr bool default_ = true;
    };
    struct Viewed {
        // Page names chosen by the client, in the order given; duplicates are kept.
        struct Pages : Leaf<Pages, std::vector<std::string>> {
            static const std::vector<std::string> default_;  // empty
        };

        Pages pages;

        json Descriptor() const;
    };

    Show show;
    Viewed viewed;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Tutorials)
KOR_SETTINGS_DECLARE_GROUP(Tutorials::Viewed)

} // namespace Kor::Sorn::Descriptors::Settings
