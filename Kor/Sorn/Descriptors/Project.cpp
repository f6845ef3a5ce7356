/*
 * Defines the JSON mappings of projects; Group contains groups itself, so its mapping recurses
 * through the whole tree.
 */
#include "Kor/Sorn/Descriptors/Project.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(Project, index, name, groups)
KOR_JSON_DEFINE_STRUCT(Project::Group, index, name, color, visible, collapsed, rotation, translation, scan, groups)
KOR_JSON_DEFINE_STRUCT(Project::Brief, index, name, size, modified)

} // namespace Kor::Sorn::Descriptors
