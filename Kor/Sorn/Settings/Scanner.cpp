/*
 * Defines the JSON mapping of Scanner, naming all ten of its settings groups.
 */
#include "Kor/Sorn/Settings/Scanner.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Scanner, advanced, camera, capture, i18n, projector, style, turntable, tutorials, viewer,
                       software)

} // namespace Kor::Sorn::Settings
