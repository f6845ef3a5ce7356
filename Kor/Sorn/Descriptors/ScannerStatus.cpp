/*
 * Defines the JSON mapping of the scanner link's state.
 */
#include "Kor/Sorn/Descriptors/ScannerStatus.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(ScannerStatus, connected, host)

} // namespace Kor::Sorn::Descriptors
