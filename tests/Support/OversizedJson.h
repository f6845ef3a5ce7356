#pragma once

#include <string>

namespace Kor::Testing {

// One byte more than a JSON reader takes of a file: the start of an array of strings that does
// not end within the bound, as a file grown far past any real one looks to the parser.
std::string OversizedJson();

} // namespace Kor::Testing
