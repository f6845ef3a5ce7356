#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"

namespace Kor::Sorn::Descriptors::Settings {

// The software-update preference.
struct Software {
    // Whether the scanner's software may be updated to a new major version.
    KOR_SETTING(UpdateMajor, bool, true);

    UpdateMajor updateMajor;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Software)

} // namespace Kor::Sorn::Descriptors::Settings
