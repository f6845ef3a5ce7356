#pragma once

#include <cstdint>

#include "Kor/Geometry/Remesh/FieldAligned.h"

namespace Kor::Geometry::FieldAligned {

// The edge length the engine is asked for, given the surface area and the input's vertex count:
// triangles of edge L cover sqrt(3) / 4 L^2 each, quads L^2, and a pure quad mesh splits every
// face of edge L into 4.
float TargetEdgeLength(const Parameters& parameters, double area, std::int64_t inputVertexCount);

} // namespace Kor::Geometry::FieldAligned
