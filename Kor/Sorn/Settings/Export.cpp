/*
 * Maps the export request, its nested colour range and the file formats to JSON, formats by
 * enumerator name.
 */
#include "Kor/Sorn/Settings/Export.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(Export::Format, ExportFormatEnumMap, ply, dae, fbx, glb, obj, stl, xyz)

KOR_JSON_DEFINE_STRUCT(Export, selection, texture, merge, format, scale, color)
KOR_JSON_DEFINE_STRUCT(Export::Color, scale, offset, min, max)

} // namespace Kor::Sorn::Settings
