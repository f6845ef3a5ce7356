#pragma once

#include <string>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// Whether tutorials are shown and which pages the user has seen.
struct Tutorials {
    KOR_SETTING(Show, bool, true);
    struct Viewed {
        // Page names chosen by the client, in the order given; duplicates are kept. None by default.
        KOR_SETTING_LIST(Pages, std::string);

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
