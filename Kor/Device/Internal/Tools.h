#pragma once

#include <string>
#include <vector>

// The system tools that the device services run. Arguments reach a tool as they are, never
// through a shell, so an interface name cannot become a command.
namespace Kor::Device::Internal {

// What the tool printed on its standard output; nothing when it cannot be started. Its exit
// status is not looked at.
std::string OutputOf(const std::vector<std::string>& arguments);

// Whether the tool could be started and exited with status 0.
bool Succeeds(const std::vector<std::string>& arguments);

} // namespace Kor::Device::Internal
