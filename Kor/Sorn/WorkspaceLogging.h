#pragma once

#include <string>

namespace Kor::Sorn::Internal {

// Sends the process's logging into the directory: one file per severity, "latest" links.
void DirectLogging(const std::string& logs);

} // namespace Kor::Sorn::Internal
