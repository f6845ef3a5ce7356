/*
 * Defines the JSON mapping of the software descriptor and its packages, plus Package's value
 * members.
 */
#include "Kor/Sorn/Descriptors/Software.h"

namespace Kor::Sorn::Descriptors {

KOR_DEFINE_VALUE_MEMBERS(Software::Package, Package)

KOR_JSON_DEFINE_STRUCT(Software, frontend, server)
KOR_JSON_DEFINE_STRUCT(Software::Package, installed, update, changelog)

} // namespace Kor::Sorn::Descriptors
