/*
 * Ties the import options to JSON, with length units written as enumerator names.
 */
#include "Kor/Sorn/Settings/Import.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(Import::Unit, ImportUnitEnumMap, Millimeter, Centimeter, Meter, Inch, Foot)
KOR_JSON_DEFINE_STRUCT(Import, name, scale, unit, center, groupIndex)

} // namespace Kor::Sorn::Settings
