#pragma once

#include <string>

#include "Kor/Core/Json.h"

namespace Kor {

// The text that WriteJson stores for the document at the path, for writers that store it their
// own way; throws, naming the path, for a document that could not be read back (a NaN or an
// infinite number, a string that is not valid UTF-8).
std::string JsonText(const std::string& path, const json& document, int indent);

} // namespace Kor
