/*
 * Defines the JSON mappings of a vertex removal's result and its scan counts.
 */
#include "Kor/Sorn/Descriptors/RemoveVertices.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(RemoveVertices, scans, groups)
KOR_JSON_DEFINE_STRUCT(RemoveVertices::Scan, index, vertices, triangles)

} // namespace Kor::Sorn::Descriptors
