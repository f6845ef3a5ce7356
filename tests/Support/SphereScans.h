#pragma once

#include <string>
#include <vector>

#include "Kor/Sorn/Operations/Merge.h"

namespace Kor::Testing {

// Three small overlapping sphere scans with normals, each turned and moved a little, written
// into the folder; the first has two photos of one colour each, from cameras on either side.
std::vector<Sorn::Merge::Scan> SphereScans(const std::string& folder);

} // namespace Kor::Testing
