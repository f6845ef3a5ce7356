#pragma once

#include <cstddef>
#include <string>

#include "Support/LogCapture.h"

namespace Kor::Testing {

// The position among the log's lines of the WARNING with which a mesh read (Geometry::Mesh) tells
// that the library's PLY reader could not open the file at the path for the cause, before the read
// fails "Cannot read mesh from file <path>.": "ReadPLY failed: " and the reader's text, which ends
// in "Cannot read from <path>: <cause>.". The number of lines when there is none.
std::size_t UnopenedPlyWarning(const LogCapture& log, const std::string& path, const std::string& cause);

// Whether the log holds any such WARNING, for whatever file and cause.
bool AnyPlyWarning(const LogCapture& log);

} // namespace Kor::Testing
