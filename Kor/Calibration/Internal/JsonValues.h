#pragma once

#include "Kor/Core/Json.h"

namespace Kor::Calibration::Internal {

// Throws the JSON library's type error 302 unless the value is an array.
void RequireArray(const json& value);

} // namespace Kor::Calibration::Internal
