/*
 * Defines the software settings group over its single member, updateMajor.
 */
#include "Kor/Sorn/Descriptors/Settings/Software.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Software, updateMajor)

} // namespace Kor::Sorn::Descriptors::Settings
