/*
 * Defines the JSON mappings of the system descriptor and its nested DiskSpace.
 */
#include "Kor/Sorn/Descriptors/System.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(System, serialNumber, diskSpace, publicKey)
KOR_JSON_DEFINE_STRUCT(System::DiskSpace, capacity, available)

} // namespace Kor::Sorn::Descriptors
