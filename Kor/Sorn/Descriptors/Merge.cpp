/*
 * Defines the JSON mappings of a merge's state and of its step meshes.
 */
#include "Kor/Sorn/Descriptors/Merge.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(Merge, scans, textures, maxSimplifyCount, meshes)
KOR_JSON_DEFINE_STRUCT(Merge::Mesh, name, triangles, quads, positions, normals, uvs, size)

} // namespace Kor::Sorn::Descriptors
