#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Kor/Sorn/Operations/Merge.h"

namespace Kor::Testing {

// A merge directory as the merge steps leave it, made without running them: a small mesh for
// every step up to the last (the Simplified one of quads, the Textured one with per-corner
// texture coordinates and Textured.png beside it) and Settings.json naming the scans.
void WriteMergeResult(const std::string& directory, const std::vector<Sorn::Merge::Scan>& scans,
                      std::int32_t lastStep);

} // namespace Kor::Testing
