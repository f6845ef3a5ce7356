/*
 * Defines the JSON mapping of the undo and redo lists.
 */
#include "Kor/Sorn/Descriptors/ProjectActions.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(ProjectActions, undo, redo)

} // namespace Kor::Sorn::Descriptors
