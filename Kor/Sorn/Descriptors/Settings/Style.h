#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Style.h"

namespace Kor::Sorn::Descriptors::Settings {

// The user-interface theme that clients show.
struct Style {
    KOR_SETTING(Theme, ::Kor::Sorn::Settings::Style::Theme, ::Kor::Sorn::Settings::Style::Dark);

    Theme theme;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Style)

} // namespace Kor::Sorn::Descriptors::Settings
