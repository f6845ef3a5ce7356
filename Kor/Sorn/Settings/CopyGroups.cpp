/*
 * Ties the group copy request's sources, destination and naming to JSON.
 */
#include "Kor/Sorn/Settings/CopyGroups.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_STRUCT(CopyGroups, sourceIndexes, targetIndex, childPosition, nameSuffix, enumerate)

} // namespace Kor::Sorn::Settings
