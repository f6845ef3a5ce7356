/*
 * Defines the JSON mappings of an export format and of the two enums that its faces and textures
 * members use.
 */
#include "Kor/Sorn/Descriptors/Export.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_ENUM(Export::Face, ExportFaceEnumMap, NoFace, Point, Line, Triangle, Quad)
KOR_JSON_DEFINE_ENUM(Export::Texture, ExportTextureEnumMap, None, Single, Multiple)

KOR_JSON_DEFINE_STRUCT(Export, format, extension, description, faces, normals, colors, textures)

} // namespace Kor::Sorn::Descriptors
