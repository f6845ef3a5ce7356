/*
 * Ties a group's index, appearance and placement to JSON members.
 */
#include "Kor/Sorn/Settings/Group.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(Group, index, name, color, visible, collapsed, rotation, translation)

} // namespace Kor::Sorn::Settings
