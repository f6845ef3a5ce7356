/*
 * Defines the JSON mappings of the storage descriptor and its nested Space.
 */
#include "Kor/Sorn/Descriptors/StorageInfo.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(StorageInfo, local, scanner)
KOR_JSON_DEFINE_STRUCT(StorageInfo::Space, available, capacity)

} // namespace Kor::Sorn::Descriptors
