/*
 * Defines the JSON mapping of the scanner list and its entries.
 */
#include "Kor/Sorn/Descriptors/ScannerList.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(ScannerList, scanners)
KOR_JSON_DEFINE_STRUCT(ScannerList::Scanner, name, host, ip, port, version)

} // namespace Kor::Sorn::Descriptors
