#pragma once

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/I18n.h"

namespace Kor::Sorn::Descriptors::Settings {

// The language of the system's translated texts.
struct I18n {
    KOR_SETTING(Language, ::Kor::Sorn::Settings::I18n::Language, ::Kor::Sorn::Settings::I18n::en);

    Language language;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(I18n)

} // namespace Kor::Sorn::Descriptors::Settings
