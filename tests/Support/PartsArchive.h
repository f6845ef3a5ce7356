#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Support/BinarySTL.h"

namespace Kor::Testing {

// The formats of the small mesh files below: binary STL, OBJ text and binary little-endian PLY.
enum class PartFormat { STL, OBJ, PLY };

// The extension of a file of the format, with its dot.
std::string PartExtension(PartFormat format);

// The bytes of a file of the format holding the facets, each with three corners of its own.
std::string PartsFile(PartFormat format, const std::vector<Facet>& facets);

// A right triangle of unit legs moved number units along x, so that no two parts share a corner.
Facet PartFacet(std::size_t number);

// A zip archive at the path with count files of one triangle each, part-<n> with the format's
// extension holding PartFacet(n) for n from 0, packed as a zip tool packs a folder of them.
void WritePartsArchive(const std::string& archive, std::size_t count, PartFormat format);

} // namespace Kor::Testing
