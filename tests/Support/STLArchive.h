#pragma once

#include <cstddef>
#include <string>

#include "Support/BinarySTL.h"

namespace Kor::Testing {

// A right triangle of unit legs moved number units along x, so that no two parts share a corner.
Facet PartFacet(std::size_t number);

// A zip archive at the path with count binary STL files of one triangle each, part-<n>.stl with
// PartFacet(n) for n from 0, packed as a zip tool packs a folder of them.
void WriteSTLPartsArchive(const std::string& archive, std::size_t count);

} // namespace Kor::Testing
