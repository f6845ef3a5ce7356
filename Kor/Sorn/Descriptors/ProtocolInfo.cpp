/*
 * Defines the JSON mapping of the protocol version and capability list.
 */
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(ProtocolInfo, version, capabilities)

} // namespace Kor::Sorn::Descriptors
