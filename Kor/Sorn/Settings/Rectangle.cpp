/*
 * Defines the JSON mapping of Rectangle from its four integers.
 */
#include "Kor/Sorn/Settings/Rectangle.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Rectangle, x, y, width, height)

} // namespace Kor::Sorn::Settings
