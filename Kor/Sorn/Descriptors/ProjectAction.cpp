/*
 * Defines the JSON mappings of an undone or redone action and its changed scans.
 */
#include "Kor/Sorn/Descriptors/ProjectAction.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(ProjectAction, task, project, scans)
KOR_JSON_DEFINE_STRUCT(ProjectAction::Scan, index, vertices, triangles)

} // namespace Kor::Sorn::Descriptors
