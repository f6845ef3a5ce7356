/*
 * Defines the tutorials settings group and the viewed group nested in it.
 */
#include "Kor/Sorn/Descriptors/Settings/Tutorials.h"

namespace Kor::Sorn::Descriptors::Settings {

KOR_SETTINGS_DEFINE_GROUP(Tutorials, show, viewed)
KOR_SETTINGS_DEFINE_GROUP(Tutorials::Viewed, pages)

} // namespace Kor::Sorn::Descriptors::Settings
