#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace Kor::Testing {

// Chains of nested folders named "level", for tests of walks through trees of any depth. Each is
// made through descriptors, as cheap at any depth as at one; no path of its depth is used, which
// the system would refuse past PATH_MAX.

// Makes the chain below the top folder; what lies at the bottom is made through the deepest
// folder's descriptor.
void MakeChain(const std::string& top, std::size_t depth, const std::function<void(int bottom)>& atBottom = {});
// Writes a small file of that name in the folder of the descriptor.
void WriteAt(int folder, const char* name);
// "<top>/level/level/…" with the depth's levels.
std::string ChainPath(const std::string& top, std::size_t depth);

} // namespace Kor::Testing
