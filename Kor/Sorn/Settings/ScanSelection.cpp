/*
 * Defines the JSON mappings of ScanSelection and of the mode it carries.
 */
#include "Kor/Sorn/Settings/ScanSelection.h"

namespace Kor::Sorn::Settings {

KOR_JSON_DEFINE_ENUM(ScanSelection::Mode, ScanSelectionModeEnumMap, selected, visible, all)
KOR_JSON_DEFINE_STRUCT(ScanSelection, mode, groups)

} // namespace Kor::Sorn::Settings
