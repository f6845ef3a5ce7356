#pragma once

#include "Support/PayloadConversions.h"

// The request payloads and enumerations by name: this binary's definitions of Payload,
// Enumeration and EnumTables (PayloadConversions.h).
namespace Kor::Sorn::Settings::Testing {

using namespace ::Kor::Testing;

} // namespace Kor::Sorn::Settings::Testing
