/*
 * Defines the JSON mappings of an import result, its two kinds of file entry and the error given
 * for an ignored file.
 */
#include "Kor/Sorn/Descriptors/Import.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_ENUM(Import::Error, ImportErrorEnumMap, Unspecified, FileNotSupported, CannotReadFile, MeshIsEmpty,
                     NotEnoughStorage)

KOR_JSON_DEFINE_STRUCT(Import, imported, ignored, groups)
KOR_JSON_DEFINE_STRUCT(Import::Imported, file)
KOR_JSON_DEFINE_STRUCT(Import::Ignored, file, error)

} // namespace Kor::Sorn::Descriptors
