/*
 * Maps the new group's parent, appearance and placement to JSON.
 */
#include "Kor/Sorn/Settings/NewGroup.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(NewGroup, parentIndex, baseName, color, visible, collapsed, rotation, translation)

} // namespace Kor::Sorn::Settings
