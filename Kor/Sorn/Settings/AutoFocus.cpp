/*
 * Maps the focus request and its per-camera entries to JSON.
 */
#include "Kor/Sorn/Settings/AutoFocus.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(AutoFocus, cameras, applyAll)
KOR_JSON_DEFINE_STRUCT(AutoFocus::Camera, index, box)

} // namespace Kor::Sorn::Settings
