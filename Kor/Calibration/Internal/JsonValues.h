#pragma once

#include "Kor/Core/Json.h"

namespace Kor::Calibration::Internal {

// Strict readers for the calibration documents. A floating-point field takes only a JSON number
// (a boolean is refused with the JSON library's type error 302); an integer field also takes a
// boolean and truncates a floating-point value toward zero, refusing values outside int.
double ReadDouble(const json& value);
int ReadInt(const json& value);
// Throws the JSON library's type error 302 unless the value is an array.
void RequireArray(const json& value);

} // namespace Kor::Calibration::Internal
